// The native open dialog: the page asks for files or a folder and gets the chosen path (a list
// with "multiple"), or null when the user cancels.
#include <gtk/gtk.h>

#include "platform/bridge_commands.h"

namespace platform::bridge {
namespace {

// A missing key or a value that is not a boolean counts as false.
bool flag(const Json& args, const char* key) {
  auto found = args.find(key);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// Filters {name, extensions: ["png", ...]} become the dialog's file types.
std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const Json& args) {
  auto filters = args.find("filters");
  if (filters == args.end() || filters->is_null()) return {};
  if (!filters->is_array()) return std::unexpected("filters must be a list");
  for (const Json& each : *filters) {
    if (!each.is_object() || !each.contains("extensions") || !each["extensions"].is_array()) {
      return std::unexpected("every filter needs a list of extensions");
    }
    // A new filter has a floating reference, which the chooser takes over when it is added. The
    // entry is checked before this, so an error return leaves no filter without an owner.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(each, "name").c_str());
    for (const Json& extension : each["extensions"]) {
      // "png" becomes the pattern "*.png"; entries that are not text are skipped.
      if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return {};
}

// Outlives open_dialog(), which returns while the dialog is still on screen; on_response() deletes
// it.
struct Pending {
  Reply reply;
  bool multiple;
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Stays null unless the user accepts, and null is what the page gets for a cancel.
  Json answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* each = files; each; each = each->next) paths.push_back(static_cast<const char*>(each->data));
    g_slist_free_full(files, g_free);
    // With "multiple" even a single choice is a list, ["/a/b.txt"]; without it the answer is the
    // bare text "/a/b.txt".
    if (pending->multiple) answer = paths;
    else if (!paths.empty()) answer = paths[0];
  }
  pending->reply(answer);
  delete pending;
  // Gives up the reference that open_dialog() got on creation; nothing else here releases it once
  // the dialog is shown.
  g_object_unref(dialog);
}

void open_dialog(const Call& call, const Reply& reply) {
  bool directory = flag(call.args, "directory");
  bool multiple = flag(call.args, "multiple");
  std::string title = text_arg(call.args, "title");
  if (title.empty()) title = directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(call.caller.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Only local files can be chosen, since the answer is made of file names and a remote location
  // may have none.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (std::string folder = text_arg(call.args, "defaultPath"); !folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  // A bad filter is answered here, before Pending exists and the signal is connected, so the page
  // still gets exactly one answer. Filters added earlier in the list go with the dialog.
  if (auto filters = add_filters(chooser, call.args); !filters) {
    g_object_unref(dialog);
    return reply(std::unexpected(filters.error()));
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), (new Pending{reply, multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Registered without at_once(), because the answer comes later from the response signal.
void add_dialog_commands(Table& table) { table.emplace("dialog:open", open_dialog); }

}  // namespace platform::bridge
