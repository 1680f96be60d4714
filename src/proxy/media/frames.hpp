// Single frames and thumbnails of media files, decoded by ffmpeg, and still images as they are.
//
// Every picture of a regular file carries an entity tag made from the file's path, size and
// modification time (and the frame), with "Cache-Control: no-cache": a client that asks again
// with If-None-Match is answered 304 without any decoding while the file is unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"
#include "proxy/media/media_common.hpp"
#include "proxy/runtime/child_process.hpp"

namespace reelkeep {

// GET /api/v1/media/frame?file_uuid&frame: frame `frame` (default 0) of a file the core API
// knows, as JPEG; a still image as it is. The frame is decoded from the key frame before it,
// found in the file's table of frame times (frame_times.hpp), and counted from the start only
// where the table cannot be made or the seek does not land on it.
asio::awaitable<Response> get_frame_handler(Request& req, const ProxyState& state);
// GET /api/v1/file/thumbnail?path&frame: the picture at frame / 24 seconds (default frame 30) of
// a local file, as JPEG; a still image as it is.
asio::awaitable<Response> get_file_thumbnail_by_path_handler(Request& req, const ProxyState& state);

// How many ffmpeg runs may go at once: REELKEEP_FFMPEG_JOBS (a positive number), else the
// number of cores. Looked up on every run.
std::size_t ffmpeg_job_limit();
// The limit a REELKEEP_FFMPEG_JOBS value asks for: a whole number above 0, else nullopt.
std::optional<std::size_t> ffmpeg_jobs_setting(std::string_view text);

// The argument lists given to ffmpeg: counting frames from the start, and seeking by time.
std::vector<std::string> frame_ffmpeg_args(const std::string& path, std::uint32_t frame);
std::vector<std::string> thumbnail_ffmpeg_args(const std::string& path, std::uint32_t frame);

// Runs ffmpeg with `args` once one of the ffmpeg_job_limit() places is free (first come, first
// served). Cancellation, while waiting or running, gives the place up and kills the run.
asio::awaitable<ChildResult> run_ffmpeg(std::vector<std::string> args);
// The same for another program of the ffmpeg suite (ffprobe), keeping `output_cap` bytes.
asio::awaitable<ChildResult> run_media_tool(std::string program, std::vector<std::string> args,
                                            std::size_t output_cap);

// The entity tag of a picture of `path`: weak for decoded pictures (`kind` "frame" or
// "thumbnail", with the frame number), strong for a still image (its bytes are the file's).
std::string picture_etag(std::string_view kind, const std::string& path, const FileIdentity& id,
                         std::uint32_t frame);

}  // namespace reelkeep
