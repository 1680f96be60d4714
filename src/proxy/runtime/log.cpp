#include "proxy/runtime/log.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace reelkeep {

namespace {

// How long the writer lets lines gather before writing them: at most about fifty writes a
// second however many requests arrive.
constexpr auto GATHER_DELAY = std::chrono::milliseconds(20);
// A queue this long is written at once.
constexpr std::size_t EAGER_BYTES = 256 * 1024;
// The most that waits for standard error. While it does not drain (a paused pager, a terminal
// stopped with Ctrl-S, a parent that stopped reading), lines beyond this are dropped and
// counted; the gateway itself never waits for it. 1 MiB holds several thousand request lines,
// so a pause of a few seconds under load loses nothing, and with the batch being written it
// keeps what a blocked standard error costs under 2 MiB.
constexpr std::size_t QUEUE_LIMIT = 1024 * 1024;

void write_all(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class LogWriter {
 public:
  void add(std::string_view line) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      // Once a line is dropped, so is every line until the writer takes the queue, so the note
      // stands where the lines are missing. A line longer than the limit still goes into an
      // empty queue.
      if (dropped_ > 0 || (!queue_.empty() && queue_.size() + line.size() + 1 > QUEUE_LIMIT)) {
        ++dropped_;
        return;
      }
      wake = queue_.empty() && idle_;
      queue_.append(line);
      queue_.push_back('\n');
      if (queue_.size() >= EAGER_BYTES) wake = true;
    }
    if (wake) ready_.notify_one();
  }

  // Waits until what is queued now has been written, at most `limit` (none: as long as it
  // takes); true when it has.
  bool flush(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    const auto target = queued_total();
    if (!started_) return true;
    if (!queue_.empty()) flush_wanted_ = true;
    ready_.notify_one();
    const auto done = [&] { return written_total_ >= target; };
    if (!limit) {
      written_.wait(lock, done);
      return true;
    }
    return written_.wait_for(lock, *limit, done);
  }

 private:
  std::uint64_t queued_total() const { return taken_total_ + queue_.size(); }

  void run() {
    std::unique_lock lock(mutex_);
    std::string batch;
    for (;;) {
      idle_ = true;
      ready_.wait(lock, [&] { return !queue_.empty(); });
      idle_ = false;
      if (queue_.size() < EAGER_BYTES) {
        // Let more lines gather; a flush or a long queue cuts the wait short.
        ready_.wait_for(lock, GATHER_DELAY,
                        [&] { return flush_wanted_ || queue_.size() >= EAGER_BYTES; });
      }
      flush_wanted_ = false;
      batch.clear();
      batch.swap(queue_);
      // The last write went through: standard error drains again, so the lines dropped while
      // it did not are reported, after the ones queued before them.
      if (dropped_ > 0) {
        batch += "[proxy] Log: ";
        batch += std::to_string(dropped_);
        batch += " lines dropped while standard error was blocked\n";
        dropped_ = 0;
      }
      taken_total_ += batch.size();
      lock.unlock();
      write_all(batch);
      if (batch.capacity() > 4 * EAGER_BYTES) std::string().swap(batch);
      lock.lock();
      written_total_ = taken_total_;
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable written_;
  std::string queue_;
  std::uint64_t taken_total_ = 0;
  std::uint64_t written_total_ = 0;
  std::uint64_t dropped_ = 0;  // lines dropped since the writer last took the queue
  bool started_ = false;
  bool idle_ = false;
  bool flush_wanted_ = false;  // a flush waits: write what is queued without gathering more
};

// Never destroyed: lines may still be logged while the process runs its exit handlers.
LogWriter& writer() {
  static auto* w = new LogWriter;
  return *w;
}

}  // namespace

void log_text(std::string_view line) {
  writer().add(line);
}

void log_pieces(std::initializer_list<LogPiece> pieces) {
  // The line is measured first (a number takes at most 20 characters), then copied into place.
  std::size_t most = 0;
  for (const auto& p : pieces) most += p.is_number ? 20 : p.text.size();
  thread_local std::string line;
  if (line.size() < most) line.resize(std::max<std::size_t>(most, 256));
  char* out = line.data();
  for (const auto& p : pieces) {
    if (p.is_number) {
      out = std::to_chars(out, out + 20, p.number).ptr;
    } else if (!p.text.empty()) {
      std::memcpy(out, p.text.data(), p.text.size());
      out += p.text.size();
    }
  }
  writer().add(std::string_view(line.data(), static_cast<std::size_t>(out - line.data())));
}

void flush_log() {
  writer().flush(std::nullopt);
}

bool flush_log(std::chrono::milliseconds limit) {
  return writer().flush(limit);
}

}  // namespace reelkeep
