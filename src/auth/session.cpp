// The stored session: DATA_DIR/auth/session.json, and the expiry test of its token.
#include <cstdint>

#include "auth/auth.h"
#include "auth/session_file.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace auth {
namespace {

// Gives the six-bit value of one character, with '-' and '_' for 62 and 63, or -1 for everything
// else. '=' gives -1 too, so the caller must strip padding first.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url without padding: only the alphabet, no impossible length, and the unused
// bits of the last character must be zero.
std::optional<std::string> base64url_decode(std::string_view text) {
  // Four characters carry three bytes, so two left over carry one byte and three carry two. One
  // left over holds only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    // Old bits may shift out at the top, because only the lowest `count` bits are still needed.
    // "QQ" gives 16 and 16, so 1040 in 12 bits: 1040 >> 4 is 65, 'A', and the four bits left are
    // zero. "QR" leaves a 1 there and is refused.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

fs::path session_path(const fs::path& data_dir) { return data_dir / "auth" / "session.json"; }

bool write_session(const fs::path& data_dir, const StoredSession& session) {
  platform::make_dirs(data_dir / "auth");
  nlohmann::json file = {{"email", session.email}, {"token", session.token}};
  std::string text;
  try {
    // Throws on a string that is not valid UTF-8; the old session file is then still untouched.
    text = file.dump(2);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return platform::write_file_atomic(session_path(data_dir), text, 0600).has_value();
}

std::optional<StoredSession> load_session(const fs::path& data_dir) {
  auto text = platform::read_file(session_path(data_dir));
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Also catches failed parsing, which gives a discarded value instead of an exception.
  if (!value.is_object()) return std::nullopt;
  auto token = value.find("token");
  if (token == value.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  auto email = value.find("email");
  return StoredSession{token->get<std::string>(), email != value.end() && email->is_string() ? email->get<std::string>() : ""};
}

// A token whose payload or "exp" cannot be read counts as not expired. With "exp" 1000 the answer
// is true from `now` 1000 on and false at 999.
bool token_expired(const std::string& token, int64_t now) {
  auto first = token.find('.');
  if (first == std::string::npos) return false;
  auto second = token.find('.', first + 1);
  std::string_view piece = std::string_view(token).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  while (piece.ends_with('=')) piece.remove_suffix(1);
  auto bytes = base64url_decode(piece);
  if (!bytes) return false;
  auto payload = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return false;
  auto exp = payload.find("exp");
  if (exp == payload.end()) return false;
  uint64_t seconds = 0;
  if (exp->is_number_unsigned()) {
    seconds = exp->get<uint64_t>();
  } else if (exp->is_number_integer() && exp->get<int64_t>() >= 0) {
    seconds = static_cast<uint64_t>(exp->get<int64_t>());
  } else {
    return false;
  }
  // A negative `now` becomes 0, since as an unsigned number it would be huge and make every token
  // look expired.
  return seconds <= static_cast<uint64_t>(now < 0 ? 0 : now);
}

}  // namespace auth
