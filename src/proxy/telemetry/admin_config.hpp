// The administration pages' settings file: read it whole, replace it whole.
#pragma once

#include <filesystem>
#include <string>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"

namespace reelkeep {

asio::awaitable<Response> get_admin_config_handler(Request& req, const ProxyState& state);
asio::awaitable<Response> save_admin_config_handler(Request& req, const ProxyState& state);

// Replaces `path` with `content` atomically: a reader sees the old or the new file, never a mix.
// Returns the error text on failure.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view content);

}  // namespace reelkeep
