// Search history: the interface's recent searches and conversations, at most 30 after a save.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace reelkeep {

inline constexpr std::size_t SEARCH_HISTORY_MAX = 30;

struct HistoryItem {
  std::string id;
  std::string query;
  std::string title;
  std::optional<std::string> chat_state;
  std::optional<std::string> mode;
  bool pinned = false;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp();

// Pinned entries first, then newest `updated_at` first; never more than 30.
DbResult<std::vector<HistoryItem>> get_search_history(std::optional<std::size_t> limit);
// Inserts the entry, or updates the one with this id (keeping its pin and creation time), then
// trims the list to 30. The returned item carries the stored pin and no creation time.
DbResult<HistoryItem> save_search_history(const std::string& id, const std::string& query,
                                          const std::string& title,
                                          const std::optional<std::string>& chat_state,
                                          const std::optional<std::string>& mode);
DbStatus pin_search_history(const std::string& id, bool pinned);
DbStatus rename_search_history(const std::string& id, const std::string& title);
DbStatus delete_search_history(const std::string& id);

}  // namespace reelkeep
