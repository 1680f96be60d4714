/*
 * Gathers CPU ticks, page counts, IOReport channels and SMC sensors on macOS and passes them to
 * apple_measurement. A sampler is created only if memory size, ticks and pages can be read; each
 * measurement then takes a reading, waits out the interval, takes a second one and works on the
 * change between them. The machine description and the list of SMC keys are built once per process
 * and shared, while each sampler owns its IOReport subscription. The system calls of a measurement
 * go through run_blocking, and the wait between them is an asynchronous timer.
 */
#ifdef __APPLE__

#include "proxy/telemetry/apple_sampler.hpp"

#include <mach/mach.h>
#include <mach/vm_page_size.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

#include "proxy/runtime/runtime.hpp"
#include "proxy/telemetry/apple_frameworks.hpp"
#include "proxy/telemetry/apple_metrics.hpp"

namespace reelkeep {

namespace {

// The system libraries and their handles (apple_frameworks.hpp).
using namespace apple;

// sysctl

std::optional<std::string> sysctl_text(const char* name) {
  // Asks for the length first, then fetches the text. The reported length can include the
  // terminator, so the result is cut at the first NUL: "Apple M1" arrives as 9 bytes and is
  // resized to 8.
  std::size_t size = 0;
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  std::string text(size, '\0');
  if (sysctlbyname(name, text.data(), &size, nullptr, 0) != 0) return std::nullopt;
  text.resize(strnlen(text.data(), std::min(size, text.size())));
  return text;
}

// The size must match T exactly: a 4-byte value read as a 64-bit one is refused instead of being
// returned half filled.
template <class T>
std::optional<T> sysctl_value(const char* name) {
  T value{};
  std::size_t size = sizeof value;
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// Range-checked before narrowing, since 256 would become 0 in 8 bits; such a count is reported as
// absent.
std::optional<std::uint8_t> core_count(std::optional<std::int32_t> n) {
  if (!n || *n <= 0 || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// Mach host interface

mach_port_t host_port() {
  // Each mach_host_self call adds a reference to the port right, so it is called once and the port
  // kept for the life of the process.
  static const mach_port_t host = mach_host_self();
  return host;
}

// An empty result stands for failure, and both open() and read() treat it so.
std::vector<CoreTicks> cpu_ticks() {
  natural_t cpus = 0;
  processor_info_array_t info = nullptr;
  mach_msg_type_number_t info_count = 0;
  if (host_processor_info(host_port(), PROCESSOR_CPU_LOAD_INFO, &cpus, &info, &info_count) !=
      KERN_SUCCESS) {
    return {};
  }
  std::vector<CoreTicks> ticks;
  // Makes sure the array covers every core before it is indexed; 8 cores with 4 states need 32
  // integers.
  if (static_cast<std::size_t>(info_count) >= static_cast<std::size_t>(cpus) * CPU_STATE_MAX) {
    for (natural_t i = 0; i < cpus; ++i) {
      const integer_t* core = info + static_cast<std::size_t>(i) * CPU_STATE_MAX;
      // The kernel's integers are signed; the casts keep the bits, so a counter past 2^31 still
      // subtracts correctly in cpu_busy_fraction. The order is that of CoreTicks: user, system,
      // idle, nice.
      ticks.push_back({static_cast<std::uint32_t>(core[CPU_STATE_USER]),
                       static_cast<std::uint32_t>(core[CPU_STATE_SYSTEM]),
                       static_cast<std::uint32_t>(core[CPU_STATE_IDLE]),
                       static_cast<std::uint32_t>(core[CPU_STATE_NICE])});
    }
  }
  // The kernel allocated this array in our address space, so it is released here even when it was
  // too short to use. The size is in bytes, hence the multiplication.
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(info),
                static_cast<vm_size_t>(info_count) * sizeof(integer_t));
  return ticks;
}

std::optional<VmPageCounts> vm_pages() {
  vm_statistics64_data_t vm{};
  // In and out: the call reads it as the room in vm, counted in integers rather than bytes.
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(host_port(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                        &count) != KERN_SUCCESS) {
    return std::nullopt;
  }
  // Positional, so the order must stay that of VmPageCounts: internal, purgeable, wired,
  // compressor.
  return VmPageCounts{vm.internal_page_count, vm.purgeable_count, vm.wire_count,
                      vm.compressor_page_count};
}

// The SMC, through the AppleSMC service's structure call. The message layout is the one the
// service expects (80 bytes); only the fields used are named for what they do.
struct SmcMessage {
  std::uint32_t key = 0;
  std::uint8_t version[6] = {};
  std::uint32_t limits[4] = {};
  struct {
    std::uint32_t size = 0;
    std::uint32_t type = 0;
    std::uint8_t attributes = 0;
  } info;
  std::uint8_t result = 0;
  std::uint8_t status = 0;
  std::uint8_t command = 0;
  std::uint32_t data32 = 0;
  std::uint8_t bytes[32] = {};
};
// Padding is part of the layout: info starts at byte 28, result at 40, data32 at 44 and bytes at
// 48. Swapping fields can keep the size at 80 and still break the call, which this check would not
// notice.
static_assert(sizeof(SmcMessage) == 80, "the SMC expects an 80-byte message");

// The selector of the structure call; the three constants after it go into the message's command
// byte instead.
constexpr std::uint32_t SMC_CALL = 2;
constexpr std::uint8_t SMC_READ_BYTES = 5;
constexpr std::uint8_t SMC_KEY_AT_INDEX = 8;
constexpr std::uint8_t SMC_KEY_INFO = 9;

// Owns one connection to the SMC, with conn_ equal to 0 meaning none. It cannot be copied, because
// two owners would close the same connection twice. The constructor does not report failure, so
// callers test the object or get nullopt from its methods.
class Smc {
 public:
  Smc() {
    if (!libs().iokit) return;
    IoRef service(matching_service("AppleSMC"));
    if (!service) return;
    if (libs().io_service_open(service.get(), mach_task_self(), 0, &conn_) != KERN_SUCCESS) {
      // Restores the "not open" value, whatever the failed call left there, so the destructor does
      // not close it.
      conn_ = 0;
    }
  }
  Smc(const Smc&) = delete;
  Smc& operator=(const Smc&) = delete;
  ~Smc() {
    if (conn_ != 0) libs().io_service_close(conn_);
  }
  explicit operator bool() const { return conn_ != 0; }

  // Two kinds of failure become nullopt: the call itself failing, and a call that succeeds but
  // carries a nonzero result from the SMC.
  std::optional<SmcMessage> call(const SmcMessage& in) const {
    if (conn_ == 0) return std::nullopt;
    SmcMessage out;
    std::size_t out_size = sizeof out;
    if (libs().io_connect_call_struct_method(conn_, SMC_CALL, &in, sizeof in, &out, &out_size) !=
            KERN_SUCCESS ||
        out.result != 0) {
      return std::nullopt;
    }
    return out;
  }

  // Size and type of a key.
  std::optional<SmcMessage> info(std::uint32_t key) const {
    SmcMessage in;
    in.key = key;
    in.command = SMC_KEY_INFO;
    return call(in);
  }

  // The index travels in data32 and the answer comes back in the key field.
  std::optional<std::uint32_t> key_at(std::uint32_t index) const {
    SmcMessage in;
    in.command = SMC_KEY_AT_INDEX;
    in.data32 = index;
    auto out = call(in);
    if (!out) return std::nullopt;
    return out->key;
  }

  // The size has to be given with the request, so callers first learn it from info(). The value is
  // returned in the message's bytes.
  std::optional<SmcMessage> read(std::uint32_t key, std::uint32_t size) const {
    SmcMessage in;
    in.key = key;
    in.info.size = size;
    in.command = SMC_READ_BYTES;
    return call(in);
  }

 private:
  IoObject conn_ = 0;
};

struct SmcKey {
  std::string name;
  std::uint32_t code = 0;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

// The temperature and power keys of this machine's SMC, of the float type. The SMC has a
// couple of thousand keys, so they are listed once per process.
std::vector<SmcKey> list_smc_keys() {
  std::vector<SmcKey> keys;
  Smc smc;
  if (!smc) return keys;
  // This key holds the number of keys, which bounds the indices to walk.
  const auto count_info = smc.info(four_cc("#KEY"));
  if (!count_info) return keys;
  const auto count_data = smc.read(four_cc("#KEY"), count_info->info.size);
  if (!count_data) return keys;
  const auto count = smc_u32(count_info->info.type, std::span(count_data->bytes).first(4));
  if (!count) return keys;
  // The cap keeps an absurd count from causing billions of calls. An index that cannot be read is
  // skipped and does not end the walk.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(*count, 16384); ++i) {
    const auto code = smc.key_at(i);
    if (!code) continue;
    auto name = four_cc_text(*code);
    // The name is tested before info() is called, which saves one SMC call for each unwanted key.
    if (smc_sensor_kind(name) == SmcSensor::other && name != SMC_SYSTEM_POWER_KEY) continue;
    const auto info = smc.info(*code);
    // The size of 4 is relied on later: finish() takes that many bytes from the 32-byte buffer and
    // smc_float needs at least 4.
    if (!info || info->info.type != four_cc("flt ") || info->info.size != 4) continue;
    keys.push_back({std::move(name), *code, info->info.type, info->info.size});
  }
  return keys;
}

// Initialised on first use, with concurrent callers waiting for it. An empty list is kept too, so
// a failed listing is not tried again.
const std::vector<SmcKey>& smc_keys() {
  static const std::vector<SmcKey> keys = list_smc_keys();
  return keys;
}

// What does not change while the machine runs: the chip, the GPU, the DVFS tables.
struct MachineDescription {
  ChipInfo chip;
  DvfsTables tables;
  bool gpu_found = false;
};

// Fills in what it can: a property that cannot be read leaves its field at the default, and
// without IOKit the GPU and the clock tables are skipped.
MachineDescription describe_machine() {
  MachineDescription d;
  if (auto name = sysctl_text("machdep.cpu.brand_string"); name && !name->empty()) {
    d.chip.name = std::move(*name);
  }
  // Performance level 0 is the fastest kind of core; a machine with one kind has no level 1.
  if (sysctl_value<std::int32_t>("hw.nperflevels").value_or(1) >= 2) {
    d.chip.pcpu_cores = core_count(sysctl_value<std::int32_t>("hw.perflevel0.logicalcpu"));
    d.chip.ecpu_cores = core_count(sysctl_value<std::int32_t>("hw.perflevel1.logicalcpu"));
  } else {
    d.chip.pcpu_cores = core_count(sysctl_value<std::int32_t>("hw.logicalcpu"));
  }
  if (!libs().iokit) return d;

  IoRef gpu(matching_service("AGXAccelerator"));
  if (gpu) {
    d.gpu_found = true;
    if (auto cores = number_property(gpu.get(), "gpu-core-count"); cores && *cores > 0) {
      // Limited to 256 before narrowing to 32 bits, so a huge count cannot wrap into a plausible
      // one; core_count then turns 256 into absent. A count of 40 passes through, 300 does not.
      d.chip.gpu_cores = core_count(static_cast<std::int32_t>(std::min<std::int64_t>(*cores, 256)));
    }
  }

  IoObject it = 0;
  // Held as a plain CfType because IOServiceGetMatchingServices consumes the reference to the
  // matching dictionary; releasing it here as well would be once too often.
  const CfType devices = libs().io_service_matching("AppleARMIODevice");
  if (devices &&
      libs().io_service_get_matching_services(IO_MAIN_PORT_DEFAULT, devices, &it) == KERN_SUCCESS) {
    IoRef iterator(it);
    while (IoObject next = libs().io_iterator_next(iterator.get())) {
      IoRef entry(next);
      char name[128] = {};
      if (libs().io_registry_entry_get_name(entry.get(), name) != KERN_SUCCESS) continue;
      if (std::string_view(name, strnlen(name, sizeof name)) != "pmgr") continue;
      d.tables.ecpu = table_property(entry.get(), "voltage-states1-sram");
      d.tables.pcpu = table_property(entry.get(), "voltage-states5-sram");
      d.tables.gpu = table_property(entry.get(), "voltage-states9");
      break;
    }
  }
  return d;
}

// The first call walks the device registry and is slow compared with later ones, which return the
// stored description.
const MachineDescription& machine() {
  static const MachineDescription description = describe_machine();
  return description;
}

// Members are set in open() and not changed by a measurement, as read() and finish() are const.
// The tasks in measure() capture this, so the sampler must outlive a running measurement.
class AppleSampler final : public MetricsSampler {
 public:
  static std::unique_ptr<AppleSampler> open() {
    const auto memory = sysctl_value<std::uint64_t>("hw.memsize");
    // Tries the sources that apple_measurement cannot do without. IOReport and the SMC are not
    // tested, since their figures may be absent.
    if (!memory || *memory == 0 || cpu_ticks().empty() || !vm_pages()) return nullptr;
    std::unique_ptr<AppleSampler> s(new AppleSampler());
    s->memory_total_ = *memory;
    s->subscribe();
    return s;
  }

  const ChipInfo& chip() const override { return machine().chip; }
  std::string_view source() const override { return "native"; }

  asio::awaitable<std::optional<Measurement>> measure(std::chrono::milliseconds interval) override {
    auto first = co_await run_blocking([this] { return read(); });
    if (!first) co_return std::nullopt;
    // The interval sets only how long to wait; rates are computed from the time that really passed
    // between the readings. A cancelled wait throws, and the second reading is then not taken.
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await run_blocking([this, first = std::move(*first)] { return finish(first); });
  }

 private:
  struct Reading {
    std::chrono::steady_clock::time_point at;
    std::vector<CoreTicks> ticks;
    CfRef report;  // the subscribed channels' counters
  };

  AppleSampler() = default;

  // Energy, CPU cluster and GPU channels in one subscription; none of it when IOReport is
  // missing or offers none of the groups.
  void subscribe() {
    const auto& l = libs();
    if (!l.report) return;
    // A subgroup name that cannot be converted gives an empty result, because passing null for it
    // would be the same request as one for the group without a subgroup.
    const auto group = [&](std::string_view name, std::optional<std::string_view> sub) {
      const auto g = cf_string(std::string(name).c_str());
      CfRef s;
      if (sub) s = cf_string(std::string(*sub).c_str());
      if (!g || (sub && !s)) return CfRef();
      return CfRef(l.report_copy_channels_in_group(g.get(), s.get(), 0, 0, 0));
    };
    CfRef parts[] = {group(REPORT_ENERGY_GROUP, std::nullopt),
                     group(REPORT_CPU_GROUP, REPORT_CPU_SUBGROUP),
                     group(REPORT_GPU_GROUP, REPORT_GPU_SUBGROUP)};
    for (auto& part : parts) {
      if (!has_type(part.get(), l.cf_dictionary_get_type_id)) continue;
      // The first group found becomes the base and later ones are merged into it, so any of the
      // three may be missing.
      if (!channels_) {
        channels_ = std::move(part);
      } else {
        l.report_merge_channels(channels_.get(), part.get(), nullptr);
      }
    }
    if (!channels_) return;
    subscription_ = CfRef(
        l.report_create_subscription(nullptr, channels_.get(), subscribed_.out(), 0, nullptr));
    // Sampling needs both objects, so without the subscribed channels the subscription is dropped
    // and read() takes no report.
    if (!subscribed_) subscription_.reset();
  }

  std::optional<Reading> read() const {
    Reading r;
    r.ticks = cpu_ticks();
    if (r.ticks.empty()) return std::nullopt;
    if (subscription_) {
      r.report =
          CfRef(libs().report_create_samples(subscription_.get(), subscribed_.get(), nullptr));
    }
    // Stamped at the same point of both readings, so the time spent collecting largely cancels out
    // of the difference.
    r.at = std::chrono::steady_clock::now();
    return r;
  }

  // The channels of a change between two samples.
  static std::optional<std::vector<ReportChannel>> channels(CfType delta) {
    const auto& l = libs();
    if (!has_type(delta, l.cf_dictionary_get_type_id)) return std::nullopt;
    const auto key = cf_string("IOReportChannels");
    if (!key) return std::nullopt;
    // Borrowed from delta under CoreFoundation's Get rule: it is not released here and is valid
    // only while the caller holds delta.
    const CfType items = l.cf_dictionary_get_value(delta, key.get());
    if (!has_type(items, l.cf_array_get_type_id)) return std::nullopt;
    std::vector<ReportChannel> out;
    const CfIndex n = l.cf_array_get_count(items);
    for (CfIndex i = 0; i < n; ++i) {
      const CfType item = l.cf_array_get_value_at_index(items, i);
      if (!has_type(item, l.cf_dictionary_get_type_id)) continue;
      ReportChannel c;
      c.group = to_string(l.report_channel_get_group(item));
      c.subgroup = to_string(l.report_channel_get_subgroup(item));
      c.name = to_string(l.report_channel_get_channel_name(item));
      // The group decides which value calls fit the channel: an integer with a unit for energy, a
      // list of states for CPU and GPU.
      if (c.group == REPORT_ENERGY_GROUP) {
        c.unit = to_string(l.report_channel_get_unit_label(item));
        c.value = l.report_simple_get_integer_value(item, 0);
      } else if (c.group == REPORT_CPU_GROUP || c.group == REPORT_GPU_GROUP) {
        // At most 256 states are read, and a negative count reads none. Their order is kept
        // because weighted_freq_mhz pairs states with clocks by position.
        const std::int32_t states = std::min(l.report_state_get_count(item), 256);
        for (std::int32_t s = 0; s < states; ++s) {
          c.states.push_back({to_string(l.report_state_get_name_for_index(item, s)),
                              l.report_state_get_residency(item, s)});
        }
      } else {
        continue;
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Ticks and report are counters and need both readings; page counts and SMC values are levels,
  // so they are taken once, at the end.
  std::optional<Measurement> finish(const Reading& first) const {
    auto second = read();
    if (!second) return std::nullopt;
    AppleReadings in;
    in.seconds = std::chrono::duration<double>(second->at - first.at).count();
    in.ticks_before = first.ticks;
    in.ticks_after = std::move(second->ticks);
    in.memory_total = memory_total_;
    in.pages = vm_pages();
    // The page counts are in kernel pages, whose size can differ from the page size the process
    // itself sees.
    in.page_size = vm_kernel_page_size;
    // A change needs both samples. If either is missing, report stays nullopt and the power, clock
    // and GPU use figures are absent, while CPU use and memory are still measured.
    if (first.report && second->report) {
      const CfRef delta(
          libs().report_create_samples_delta(first.report.get(), second->report.get(), nullptr));
      if (delta) in.report = channels(delta.get());
    }
    in.tables = machine().tables;
    in.gpu_found = machine().gpu_found;
    if (const auto& keys = smc_keys(); !keys.empty()) {
      // A connection is opened for each measurement and closed at the end of this block. A key
      // that fails to read is left out without affecting the others.
      Smc smc;
      for (const auto& key : keys) {
        const auto data = smc.read(key.code, key.size);
        if (!data) continue;
        if (auto value = smc_float(key.type, std::span(data->bytes).first(key.size))) {
          in.smc.push_back({key.name, *value});
        }
      }
    }
    return apple_measurement(in);
  }

  // Set by open() before the sampler is handed out. Members are destroyed in reverse order, so the
  // subscription goes before the channel dictionaries it was made with.
  std::uint64_t memory_total_ = 0;
  CfRef channels_;
  CfRef subscribed_;
  CfRef subscription_;
};

}  // namespace

// Gives nullptr when the required sources cannot be read. Loading the description here means
// chip() later returns stored data; the SMC key list is first built by whichever measurement needs
// it first.
asio::awaitable<std::unique_ptr<MetricsSampler>> create_apple_sampler() {
  co_return co_await run_blocking([]() -> std::unique_ptr<MetricsSampler> {
    auto sampler = AppleSampler::open();
    if (sampler) machine();  // the first request reads the machine's description here
    return sampler;
  });
}

}  // namespace reelkeep

#endif
