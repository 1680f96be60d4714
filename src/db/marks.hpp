// Bookmarks (named pointers to history entries) and video marks (tagged frame ranges).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace reelkeep {

struct BookmarkItem {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::string> history_id;
  std::optional<std::string> created_at;
};

struct VideoMark {
  std::int64_t id = 0;
  std::string file_uuid;
  std::string tag;
  std::int64_t start_frame = 0;
  std::optional<std::int64_t> end_frame;
  std::optional<std::string> note;
  std::optional<std::string> created_at;
};

// Newest first.
DbResult<std::vector<BookmarkItem>> get_bookmarks();
// The new bookmark with its row id; created_at is not read back.
DbResult<BookmarkItem> save_bookmark(const std::string& label,
                                     const std::optional<std::string>& history_id);
DbStatus delete_bookmark(std::int64_t id);

// The marks of exactly this file id, by ascending start frame.
DbResult<std::vector<VideoMark>> get_video_marks(const std::string& file_uuid);
DbResult<VideoMark> save_video_mark(const std::string& file_uuid, const std::string& tag,
                                    std::int64_t start_frame, std::optional<std::int64_t> end_frame,
                                    const std::optional<std::string>& note);
DbStatus delete_video_mark(std::int64_t id);

}  // namespace reelkeep
