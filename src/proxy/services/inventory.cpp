/*
 * Builds the inventory of pipeline programs and services as JSON. The handler creates one
 * coroutine per table entry, plus one for the worker, runs them concurrently, and then cuts the
 * flat list of results into sections by position. The order in which tasks are pushed must
 * therefore match the order in which rows are taken. Programs are looked up on disk and services
 * are probed through the shell; something that is not found still gets a row, marked unavailable.
 * The coroutines hold references to the layout and the tables, which must outlive them.
 */
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proxy/services/actions.hpp"
#include "proxy/services/endpoints.hpp"
#include "proxy/services/probe_parse.hpp"
#include "proxy/services/probes.hpp"
#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

// std::map keeps every object's keys sorted, as the inventory is written.
using json = nlohmann::json;

// Each inner pair starts with a string, which is what makes nlohmann::json read the list as an
// object and not as an array of arrays.
json row(std::string_view key, std::string_view name, std::string_view category, std::string path,
         std::string version, std::string detail, bool available) {
  return json{{"key", key},         {"name", name},     {"category", category},  {"path", path},
              {"version", version}, {"detail", detail}, {"available", available}};
}

struct CliTool {
  std::string_view key, name, program, version_arg, detail;
};
const CliTool CLI_TOOLS[] = {
    {"ffmpeg", "FFmpeg", "ffmpeg", "-version", "影片剪接/截幀 (CUT)"},
    {"ffprobe", "FFprobe", "ffprobe", "-version", "影片資訊讀取"},
    {"python3", "Python 3.11", "python3.11", "--version", "Pipeline scripts"},
};

// The capability text fills the version field when the program is found; these programs are not
// run to ask for a version.
struct InstalledTool {
  std::string_view key, name, category, capability, detail;
};
const InstalledTool CLI_INSTALLED[] = {
    {"portrait_finder", "Portrait Finder (ANE)", "cli", "Apple Vision / ANE", "臉部偵測 (FACE)"},
    {"caption_reader", "Caption Reader (ANE)", "cli", "Apple Vision / ANE", "OCR 文字辨識"},
    {"shot_splitter", "Shot Splitter (ANE)", "cli", "Apple Vision / ANE", "場景偵測 (Scene VLM)"},
    {"look_profiler", "Look Profiler", "cli", "native binary", "外觀分析"},
};
const InstalledTool ASR_TOOLS[] = {
    {"talk_transcriber_plus", "Talk Transcriber Plus", "asr", "native + MLX Whisper",
     "語音辨識 + 語者分離"},
    {"voice_separator", "Voice Separator", "asr", "native diarization", "語者分離"},
    {"talk_transcriber", "Talk Transcriber", "asr", "whisper.cpp bindings", "Whisper ASR (native)"},
};
const InstalledTool FACE_TOOLS[] = {
    {"portrait_finder", "portrait_finder", "face", "Apple Vision / ANE", "臉部偵測 — 輸出 bbox"},
    {"portrait_embedder", "portrait_embedder", "face", "ONNX Runtime",
     "bbox 取圖 → 向量化 → Qdrant"},
    {"track_keeper", "track_keeper", "face", "native trace store", "臉部追蹤儲存"},
    {"portrait_grouper", "portrait_grouper", "face", "native clustering", "臉部聚類"},
};

// The version command runs only when the lookup gave a path; otherwise the row carries an empty
// path and "not found".
asio::awaitable<json> cli_row(const ServiceLayout& layout, const CliTool& t) {
  auto path = co_await px_which(layout, std::string(t.program));
  const bool found = !path.empty();
  auto version =
      found ? co_await px_ver(layout, path, std::string(t.version_arg)) : std::string("not found");
  co_return row(t.key, t.name, "cli", std::move(path), std::move(version), std::string(t.detail),
                found);
}

// A product program: the first of its install paths that exists.
asio::awaitable<json> installed_row(const ServiceLayout& layout, const InstalledTool& t) {
  auto path = co_await first_existing(layout.tool_candidates(t.key));
  const bool found = path.has_value();
  co_return row(t.key, t.name, t.category, path.value_or(""),
                std::string(found ? t.capability : "not found"), std::string(t.detail), found);
}

// A face-pipeline program: its fixed path is shown whether it exists or not.
asio::awaitable<json> face_row(const ServiceLayout& layout, const InstalledTool& t) {
  // Only the first candidate counts here, whereas installed_row accepts a later one.
  // portrait_finder is in both tables, so it can be available under "cli" and "not found" under
  // "face" when just its second path exists.
  const auto& candidates = layout.tool_candidates(t.key);
  std::string fixed = candidates.empty() ? std::string() : candidates.front();
  const bool found = !fixed.empty() && (co_await first_existing({fixed})).has_value();
  co_return row(t.key, t.name, t.category, expand_home(fixed, home_dir()),
                std::string(found ? t.capability : "not found"), std::string(t.detail), found);
}

struct ServiceRow {
  std::string_view key, name;
  std::uint16_t port;
  std::string_view detail;
};
// The key selects the probe in service_healthy, and the port is used for the listener lookup and
// the displayed path. A new key needs its own branch there, or it falls through to the probe of
// port 8080.
const ServiceRow SERVICE_ROWS[] = {
    {"postgres", "PostgreSQL", 5432, "主資料庫"},
    {"redis", "Redis", 6379, "快取 / Queue"},
    {"qdrant", "Qdrant", 6333, "向量資料庫"},
    {"embedding", "EmbeddingGemma", 11436, "文字向量化"},
    {"gde", "GDE (llama-server)", 8080, "多模態理解"},
};

// Health is judged by words in the probe's output, not by exit codes. pg_isready prints "accepting
// connections" when ready and "rejecting connections" otherwise, which does not contain the word
// looked for. The curl probes give up after 3 seconds, so a hung service cannot hold the inventory
// back for long.
asio::awaitable<bool> service_healthy(const ServiceLayout& layout, std::string_view key) {
  auto contains = [](const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
  };
  if (key == "postgres") {
    const auto tool = expand_home(layout.inventory_pg_isready, home_dir());
    co_return contains(
        co_await px_sh(layout, fmt::format("{} -h 127.0.0.1 -p 5432 2>&1", shell_word(tool))),
        "accepting");
  }
  if (key == "redis") {
    auto cli = co_await first_existing(layout.redis_cli);
    if (!cli) co_return false;
    // The reply must be exactly PONG; an error reply, for instance one asking for authentication,
    // counts as unhealthy.
    co_return co_await px_sh(
        layout, fmt::format("{} -p 6379 PING 2>/dev/null", shell_word(*cli))) == "PONG";
  }
  if (key == "qdrant") {
    co_return contains(
        co_await px_sh(layout, "curl -s -m 3 http://127.0.0.1:6333/healthz 2>/dev/null"),
        "healthz");
  }
  if (key == "embedding") {
    co_return contains(
        co_await px_sh(layout, "curl -s -m 3 http://127.0.0.1:11436/health 2>/dev/null"), "ok");
  }
  co_return contains(
      co_await px_sh(layout, "curl -s -m 3 http://127.0.0.1:8080/health 2>/dev/null"), "ok");
}

// The listener's text goes into the caller's string, which must stay alive until this coroutine
// ends. The returned bool carries no information, and service_row ignores it.
asio::awaitable<bool> listener_into(const ServiceLayout& layout, std::uint16_t port,
                                    std::string& out) {
  out = co_await px_port_listener(layout, port);
  co_return true;
}

asio::awaitable<json> service_row(const ServiceLayout& layout, const ServiceRow& s) {
  // The listener and the health probe are independent; the listener's answer also serves as
  // the fallback (the same lsof command line).
  std::string listener;
  auto ex = co_await asio::this_coro::executor;
  // Waiting for both matters: each coroutine uses references, one of them to the local `listener`,
  // so neither may still run when this frame ends. The results come in the order the operations
  // were given, an exception and a value for each.
  auto [order, e1, ignored, e2, healthy] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, listener_into(layout, s.port, listener), asio::deferred),
          asio::co_spawn(ex, service_healthy(layout, s.key), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)ignored;
  // The group hands exceptions over as values and does not throw them. Unless rethrown, a failed
  // probe would pass for an unhealthy service.
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  // Either sign is enough: with no Redis client installed the health probe is false, but a
  // listener text of 512 still makes the row available, with version "PID 512".
  const bool available = healthy || !listener.empty();
  auto version = listener.empty() ? std::string("not running") : fmt::format("PID {}", listener);
  co_return row(s.key, s.name, "service", fmt::format("port {}", s.port), std::move(version),
                std::string(s.detail), available);
}

asio::awaitable<json> worker_row(const ServiceLayout& layout) {
  const auto path = expand_home(layout.worker_path, home_dir());
  const auto found = co_await px_sh(layout, std::string(WORKER_PROBE));
  if (found.empty())
    co_return row("worker", "Pipeline Worker", "worker", path, "not running", "not running", false);
  std::string detail = "running";
  // The detail stays "running" when the probe's text does not parse as a PID or ps gives no
  // output; the row counts as available in both cases.
  if (auto pid = parse_pid(found)) {
    auto usage = co_await px_sh(
        layout, fmt::format("ps -p {} -o '%cpu,%mem,etime' 2>/dev/null | tail -1", *pid));
    if (!usage.empty()) detail = fmt::format("CPU/mem/time: {}", usage);
  }
  co_return row("worker", "Pipeline Worker", "worker", path, fmt::format("PID {}", found),
                std::move(detail), true);
}

// Runs every task at once on the caller's executor; the values in the tasks' order.
asio::awaitable<std::vector<json>> all_rows(std::vector<asio::awaitable<json>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<json>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // Deferred operations do not start here; the group launches them together when it is awaited
  // below.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, errors, values] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Errors are examined only after every task has finished, and the first in task order is
  // rethrown. One failing row thus fails the whole inventory.
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<json> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::move(values[i]);
  (void)order;
  co_return out;
}

}  // namespace

asio::awaitable<Response> pipeline_tools_handler(Request&, const ProxyState& state) {
  const auto& layout = layout_of(state);
  std::vector<asio::awaitable<json>> tasks;
  // The loop variables here and below must be references to the tables. The coroutines start later
  // and keep a reference to their entry, so a per-iteration copy would be gone by then.
  for (const auto& t : CLI_TOOLS) tasks.push_back(cli_row(layout, t));
  for (const auto& t : CLI_INSTALLED) tasks.push_back(installed_row(layout, t));
  for (const auto& t : ASR_TOOLS) tasks.push_back(installed_row(layout, t));
  for (const auto& t : FACE_TOOLS) tasks.push_back(face_row(layout, t));
  for (const auto& s : SERVICE_ROWS) tasks.push_back(service_row(layout, s));
  tasks.push_back(worker_row(layout));
  auto rows = co_await all_rows(std::move(tasks));

  json out = json::object();
  std::size_t i = 0;
  // Moves the next n rows out and advances i, so the calls below must follow the order of the
  // pushes above. Their order does not affect the output, whose keys are sorted.
  auto take = [&](std::size_t n) {
    json list = json::array();
    for (std::size_t k = 0; k < n; ++k) list.push_back(std::move(rows[i++]));
    return list;
  };
  out["cli"] = take(std::size(CLI_TOOLS) + std::size(CLI_INSTALLED));
  out["asr"] = take(std::size(ASR_TOOLS));
  out["face"] = take(std::size(FACE_TOOLS));
  out["services"] = take(std::size(SERVICE_ROWS));
  // After 7 + 3 + 4 + 5 rows, i is 19: the worker's row, pushed last. It is written as a single
  // object, not as a list.
  out["worker"] = std::move(rows[i]);
  co_return json_response(200, out);
}

}  // namespace reelkeep
