// Single frames and thumbnails of media files, decoded by ffmpeg, and still images as they are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"
#include "proxy/runtime/child_process.hpp"

namespace reelkeep {

// GET /api/v1/media/frame?file_uuid&frame: frame `frame` (default 0) of a file the core API
// knows, as JPEG; a still image as it is.
asio::awaitable<Response> get_frame_handler(Request& req, const ProxyState& state);
// GET /api/v1/file/thumbnail?path&frame: the picture at frame / 24 seconds (default frame 30) of
// a local file, as JPEG; a still image as it is.
asio::awaitable<Response> get_file_thumbnail_by_path_handler(Request& req, const ProxyState& state);

// How many ffmpeg runs may go at once: REELKEEP_FFMPEG_JOBS (a positive number), else the
// number of cores. Looked up on every run.
std::size_t ffmpeg_job_limit();

// The argument lists given to ffmpeg.
std::vector<std::string> frame_ffmpeg_args(const std::string& path, std::uint32_t frame);
std::vector<std::string> thumbnail_ffmpeg_args(const std::string& path, std::uint32_t frame);

// Runs ffmpeg with `args` once one of the ffmpeg_job_limit() places is free (first come, first
// served). Cancellation, while waiting or running, gives the place up and kills the run.
asio::awaitable<ChildResult> run_ffmpeg(std::vector<std::string> args);

}  // namespace reelkeep
