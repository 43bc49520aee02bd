// Where the session lives and how sign-in writes it (readers use auth::load_session).
#pragma once

#include <filesystem>

#include "auth/auth.h"

namespace auth {

// DATA_DIR/auth/session.json
std::filesystem::path session_path(const std::filesystem::path& data_dir);

// Writes the session file in the pretty form, owner-only from its creation, replacing any old
// one in one step. False when it could not be written.
bool write_session(const std::filesystem::path& data_dir, const StoredSession& session);

}  // namespace auth
