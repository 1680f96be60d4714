#ifdef __APPLE__

#include "proxy/telemetry/apple_sampler.hpp"

#include <dlfcn.h>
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
#include "proxy/telemetry/apple_metrics.hpp"

namespace reelkeep {

namespace {

// CoreFoundation, IOKit and the IOReport library are looked up at run time: the gateway links
// against none of them, and a library or function that is missing (or an interface that
// changed) leaves the figures that need it absent. The declarations below follow Apple's
// documented prototypes for CoreFoundation and IOKit; IOReport has no public header, and its
// functions are used only through these pointers.

using CfType = const void*;  // CFTypeRef and every CF object reference
using CfIndex = long;
using CfTypeId = unsigned long;
using CfBoolean = unsigned char;
using IoObject = mach_port_t;  // io_object_t, io_service_t, io_iterator_t, io_connect_t

constexpr std::uint32_t CF_STRING_ENCODING_UTF8 = 0x08000100;
constexpr CfIndex CF_NUMBER_SINT64 = 4;
constexpr IoObject IO_MAIN_PORT_DEFAULT = MACH_PORT_NULL;

struct SystemLibraries {
  // CoreFoundation
  void (*cf_release)(CfType) = nullptr;
  CfTypeId (*cf_get_type_id)(CfType) = nullptr;
  CfTypeId (*cf_string_get_type_id)() = nullptr;
  CfTypeId (*cf_number_get_type_id)() = nullptr;
  CfTypeId (*cf_data_get_type_id)() = nullptr;
  CfTypeId (*cf_array_get_type_id)() = nullptr;
  CfTypeId (*cf_dictionary_get_type_id)() = nullptr;
  CfType (*cf_string_create_with_c_string)(CfType, const char*, std::uint32_t) = nullptr;
  CfBoolean (*cf_string_get_c_string)(CfType, char*, CfIndex, std::uint32_t) = nullptr;
  CfBoolean (*cf_number_get_value)(CfType, CfIndex, void*) = nullptr;
  CfIndex (*cf_data_get_length)(CfType) = nullptr;
  const std::uint8_t* (*cf_data_get_byte_ptr)(CfType) = nullptr;
  CfIndex (*cf_array_get_count)(CfType) = nullptr;
  CfType (*cf_array_get_value_at_index)(CfType, CfIndex) = nullptr;
  CfType (*cf_dictionary_get_value)(CfType, const void*) = nullptr;
  bool cf = false;

  // IOKit
  CfType (*io_service_matching)(const char*) = nullptr;
  IoObject (*io_service_get_matching_service)(mach_port_t, CfType) = nullptr;
  kern_return_t (*io_service_get_matching_services)(mach_port_t, CfType, IoObject*) = nullptr;
  IoObject (*io_iterator_next)(IoObject) = nullptr;
  kern_return_t (*io_object_release)(IoObject) = nullptr;
  kern_return_t (*io_registry_entry_get_name)(IoObject, char*) = nullptr;  // io_name_t: 128
  CfType (*io_registry_entry_create_cf_property)(IoObject, CfType, CfType, std::uint32_t) = nullptr;
  kern_return_t (*io_service_open)(IoObject, mach_port_t, std::uint32_t, IoObject*) = nullptr;
  kern_return_t (*io_service_close)(IoObject) = nullptr;
  kern_return_t (*io_connect_call_struct_method)(IoObject, std::uint32_t, const void*, std::size_t,
                                                 void*, std::size_t*) = nullptr;
  bool iokit = false;

  // IOReport
  CfType (*report_copy_channels_in_group)(CfType, CfType, std::uint64_t, std::uint64_t,
                                          std::uint64_t) = nullptr;
  void (*report_merge_channels)(CfType, CfType, CfType) = nullptr;
  CfType (*report_create_subscription)(const void*, CfType, CfType*, std::uint64_t,
                                       CfType) = nullptr;
  CfType (*report_create_samples)(CfType, CfType, CfType) = nullptr;
  CfType (*report_create_samples_delta)(CfType, CfType, CfType) = nullptr;
  CfType (*report_channel_get_group)(CfType) = nullptr;
  CfType (*report_channel_get_subgroup)(CfType) = nullptr;
  CfType (*report_channel_get_channel_name)(CfType) = nullptr;
  CfType (*report_channel_get_unit_label)(CfType) = nullptr;
  std::int64_t (*report_simple_get_integer_value)(CfType, std::int32_t) = nullptr;
  std::int32_t (*report_state_get_count)(CfType) = nullptr;
  CfType (*report_state_get_name_for_index)(CfType, std::int32_t) = nullptr;
  std::int64_t (*report_state_get_residency)(CfType, std::int32_t) = nullptr;
  bool report = false;
};

template <class F>
bool bind(void* library, const char* name, F& fn) {
  fn = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
  return fn != nullptr;
}

SystemLibraries load_libraries() {
  SystemLibraries l;
  void* cf = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                    RTLD_LAZY | RTLD_LOCAL);
  void* iokit = dlopen("/System/Library/Frameworks/IOKit.framework/IOKit", RTLD_LAZY | RTLD_LOCAL);
  void* report = dlopen("/usr/lib/libIOReport.dylib", RTLD_LAZY | RTLD_LOCAL);

  bool ok = true;
  ok &= bind(cf, "CFRelease", l.cf_release);
  ok &= bind(cf, "CFGetTypeID", l.cf_get_type_id);
  ok &= bind(cf, "CFStringGetTypeID", l.cf_string_get_type_id);
  ok &= bind(cf, "CFNumberGetTypeID", l.cf_number_get_type_id);
  ok &= bind(cf, "CFDataGetTypeID", l.cf_data_get_type_id);
  ok &= bind(cf, "CFArrayGetTypeID", l.cf_array_get_type_id);
  ok &= bind(cf, "CFDictionaryGetTypeID", l.cf_dictionary_get_type_id);
  ok &= bind(cf, "CFStringCreateWithCString", l.cf_string_create_with_c_string);
  ok &= bind(cf, "CFStringGetCString", l.cf_string_get_c_string);
  ok &= bind(cf, "CFNumberGetValue", l.cf_number_get_value);
  ok &= bind(cf, "CFDataGetLength", l.cf_data_get_length);
  ok &= bind(cf, "CFDataGetBytePtr", l.cf_data_get_byte_ptr);
  ok &= bind(cf, "CFArrayGetCount", l.cf_array_get_count);
  ok &= bind(cf, "CFArrayGetValueAtIndex", l.cf_array_get_value_at_index);
  ok &= bind(cf, "CFDictionaryGetValue", l.cf_dictionary_get_value);
  l.cf = ok;

  ok = l.cf;
  ok &= bind(iokit, "IOServiceMatching", l.io_service_matching);
  ok &= bind(iokit, "IOServiceGetMatchingService", l.io_service_get_matching_service);
  ok &= bind(iokit, "IOServiceGetMatchingServices", l.io_service_get_matching_services);
  ok &= bind(iokit, "IOIteratorNext", l.io_iterator_next);
  ok &= bind(iokit, "IOObjectRelease", l.io_object_release);
  ok &= bind(iokit, "IORegistryEntryGetName", l.io_registry_entry_get_name);
  ok &= bind(iokit, "IORegistryEntryCreateCFProperty", l.io_registry_entry_create_cf_property);
  ok &= bind(iokit, "IOServiceOpen", l.io_service_open);
  ok &= bind(iokit, "IOServiceClose", l.io_service_close);
  ok &= bind(iokit, "IOConnectCallStructMethod", l.io_connect_call_struct_method);
  l.iokit = ok;

  ok = l.cf;
  ok &= bind(report, "IOReportCopyChannelsInGroup", l.report_copy_channels_in_group);
  ok &= bind(report, "IOReportMergeChannels", l.report_merge_channels);
  ok &= bind(report, "IOReportCreateSubscription", l.report_create_subscription);
  ok &= bind(report, "IOReportCreateSamples", l.report_create_samples);
  ok &= bind(report, "IOReportCreateSamplesDelta", l.report_create_samples_delta);
  ok &= bind(report, "IOReportChannelGetGroup", l.report_channel_get_group);
  ok &= bind(report, "IOReportChannelGetSubGroup", l.report_channel_get_subgroup);
  ok &= bind(report, "IOReportChannelGetChannelName", l.report_channel_get_channel_name);
  ok &= bind(report, "IOReportChannelGetUnitLabel", l.report_channel_get_unit_label);
  ok &= bind(report, "IOReportSimpleGetIntegerValue", l.report_simple_get_integer_value);
  ok &= bind(report, "IOReportStateGetCount", l.report_state_get_count);
  ok &= bind(report, "IOReportStateGetNameForIndex", l.report_state_get_name_for_index);
  ok &= bind(report, "IOReportStateGetResidency", l.report_state_get_residency);
  l.report = ok;
  // The libraries stay loaded for the life of the process.
  return l;
}

const SystemLibraries& libs() {
  static const SystemLibraries libraries = load_libraries();
  return libraries;
}

// An owned CF reference (one from a Create or Copy function).
class CfRef {
 public:
  CfRef() = default;
  explicit CfRef(CfType p) : p_(p) {}
  CfRef(CfRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CfRef& operator=(CfRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() { reset(); }

  void reset() {
    if (p_ && libs().cf_release) libs().cf_release(p_);
    p_ = nullptr;
  }
  CfType get() const { return p_; }
  CfType* out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  CfType p_ = nullptr;
};

// An owned IOKit object.
class IoRef {
 public:
  IoRef() = default;
  explicit IoRef(IoObject o) : o_(o) {}
  IoRef(IoRef&& other) noexcept : o_(std::exchange(other.o_, 0)) {}
  IoRef& operator=(IoRef&&) = delete;
  IoRef(const IoRef&) = delete;
  IoRef& operator=(const IoRef&) = delete;
  ~IoRef() {
    if (o_ != 0) libs().io_object_release(o_);
  }
  IoObject get() const { return o_; }
  explicit operator bool() const { return o_ != 0; }

 private:
  IoObject o_ = 0;
};

bool has_type(CfType p, CfTypeId (*type_id)()) {
  return p && libs().cf_get_type_id(p) == type_id();
}

CfRef cf_string(const char* text) {
  return CfRef(libs().cf_string_create_with_c_string(nullptr, text, CF_STRING_ENCODING_UTF8));
}

std::string to_string(CfType p) {
  if (!has_type(p, libs().cf_string_get_type_id)) return {};
  char buffer[512];
  if (!libs().cf_string_get_c_string(p, buffer, sizeof buffer, CF_STRING_ENCODING_UTF8)) return {};
  return buffer;
}

// A property of a registry entry.
CfRef property(IoObject entry, const char* name) {
  const auto key = cf_string(name);
  if (!key) return {};
  return CfRef(libs().io_registry_entry_create_cf_property(entry, key.get(), nullptr, 0));
}

std::optional<std::int64_t> number_property(IoObject entry, const char* name) {
  const auto value = property(entry, name);
  std::int64_t n = 0;
  if (!has_type(value.get(), libs().cf_number_get_type_id) ||
      !libs().cf_number_get_value(value.get(), CF_NUMBER_SINT64, &n)) {
    return std::nullopt;
  }
  return n;
}

std::vector<std::uint32_t> table_property(IoObject entry, const char* name) {
  const auto value = property(entry, name);
  if (!has_type(value.get(), libs().cf_data_get_type_id)) return {};
  const auto* bytes = libs().cf_data_get_byte_ptr(value.get());
  const auto size = libs().cf_data_get_length(value.get());
  if (!bytes || size <= 0) return {};
  return parse_dvfs_table({bytes, static_cast<std::size_t>(size)});
}

// The first registry entry of an IOKit class, 0 when there is none.
IoObject matching_service(const char* io_class) {
  const CfType matching = libs().io_service_matching(io_class);
  if (!matching) return 0;
  return libs().io_service_get_matching_service(IO_MAIN_PORT_DEFAULT, matching);  // consumed
}

// sysctl

std::optional<std::string> sysctl_text(const char* name) {
  std::size_t size = 0;
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  std::string text(size, '\0');
  if (sysctlbyname(name, text.data(), &size, nullptr, 0) != 0) return std::nullopt;
  text.resize(strnlen(text.data(), std::min(size, text.size())));
  return text;
}

template <class T>
std::optional<T> sysctl_value(const char* name) {
  T value{};
  std::size_t size = sizeof value;
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint8_t> core_count(std::optional<std::int32_t> n) {
  if (!n || *n <= 0 || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// Mach host interface

mach_port_t host_port() {
  static const mach_port_t host = mach_host_self();
  return host;
}

std::vector<CoreTicks> cpu_ticks() {
  natural_t cpus = 0;
  processor_info_array_t info = nullptr;
  mach_msg_type_number_t info_count = 0;
  if (host_processor_info(host_port(), PROCESSOR_CPU_LOAD_INFO, &cpus, &info, &info_count) !=
      KERN_SUCCESS) {
    return {};
  }
  std::vector<CoreTicks> ticks;
  if (static_cast<std::size_t>(info_count) >= static_cast<std::size_t>(cpus) * CPU_STATE_MAX) {
    for (natural_t i = 0; i < cpus; ++i) {
      const integer_t* core = info + static_cast<std::size_t>(i) * CPU_STATE_MAX;
      ticks.push_back({static_cast<std::uint32_t>(core[CPU_STATE_USER]),
                       static_cast<std::uint32_t>(core[CPU_STATE_SYSTEM]),
                       static_cast<std::uint32_t>(core[CPU_STATE_IDLE]),
                       static_cast<std::uint32_t>(core[CPU_STATE_NICE])});
    }
  }
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(info),
                static_cast<vm_size_t>(info_count) * sizeof(integer_t));
  return ticks;
}

std::optional<VmPageCounts> vm_pages() {
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(host_port(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                        &count) != KERN_SUCCESS) {
    return std::nullopt;
  }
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
static_assert(sizeof(SmcMessage) == 80, "the SMC expects an 80-byte message");

constexpr std::uint32_t SMC_CALL = 2;
constexpr std::uint8_t SMC_READ_BYTES = 5;
constexpr std::uint8_t SMC_KEY_AT_INDEX = 8;
constexpr std::uint8_t SMC_KEY_INFO = 9;

class Smc {
 public:
  Smc() {
    if (!libs().iokit) return;
    IoRef service(matching_service("AppleSMC"));
    if (!service) return;
    if (libs().io_service_open(service.get(), mach_task_self(), 0, &conn_) != KERN_SUCCESS) {
      conn_ = 0;
    }
  }
  Smc(const Smc&) = delete;
  Smc& operator=(const Smc&) = delete;
  ~Smc() {
    if (conn_ != 0) libs().io_service_close(conn_);
  }
  explicit operator bool() const { return conn_ != 0; }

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

  std::optional<std::uint32_t> key_at(std::uint32_t index) const {
    SmcMessage in;
    in.command = SMC_KEY_AT_INDEX;
    in.data32 = index;
    auto out = call(in);
    if (!out) return std::nullopt;
    return out->key;
  }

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
  const auto count_info = smc.info(four_cc("#KEY"));
  if (!count_info) return keys;
  const auto count_data = smc.read(four_cc("#KEY"), count_info->info.size);
  if (!count_data) return keys;
  const auto count = smc_u32(count_info->info.type, std::span(count_data->bytes).first(4));
  if (!count) return keys;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(*count, 16384); ++i) {
    const auto code = smc.key_at(i);
    if (!code) continue;
    auto name = four_cc_text(*code);
    if (smc_sensor_kind(name) == SmcSensor::other && name != SMC_SYSTEM_POWER_KEY) continue;
    const auto info = smc.info(*code);
    if (!info || info->info.type != four_cc("flt ") || info->info.size != 4) continue;
    keys.push_back({std::move(name), *code, info->info.type, info->info.size});
  }
  return keys;
}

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
      d.chip.gpu_cores = core_count(static_cast<std::int32_t>(std::min<std::int64_t>(*cores, 256)));
    }
  }

  IoObject it = 0;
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

const MachineDescription& machine() {
  static const MachineDescription description = describe_machine();
  return description;
}

class AppleSampler final : public MetricsSampler {
 public:
  static std::unique_ptr<AppleSampler> open() {
    const auto memory = sysctl_value<std::uint64_t>("hw.memsize");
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
      if (!channels_) {
        channels_ = std::move(part);
      } else {
        l.report_merge_channels(channels_.get(), part.get(), nullptr);
      }
    }
    if (!channels_) return;
    subscription_ = CfRef(
        l.report_create_subscription(nullptr, channels_.get(), subscribed_.out(), 0, nullptr));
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
    r.at = std::chrono::steady_clock::now();
    return r;
  }

  // The channels of a change between two samples.
  static std::optional<std::vector<ReportChannel>> channels(CfType delta) {
    const auto& l = libs();
    if (!has_type(delta, l.cf_dictionary_get_type_id)) return std::nullopt;
    const auto key = cf_string("IOReportChannels");
    if (!key) return std::nullopt;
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
      if (c.group == REPORT_ENERGY_GROUP) {
        c.unit = to_string(l.report_channel_get_unit_label(item));
        c.value = l.report_simple_get_integer_value(item, 0);
      } else if (c.group == REPORT_CPU_GROUP || c.group == REPORT_GPU_GROUP) {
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

  std::optional<Measurement> finish(const Reading& first) const {
    auto second = read();
    if (!second) return std::nullopt;
    AppleReadings in;
    in.seconds = std::chrono::duration<double>(second->at - first.at).count();
    in.ticks_before = first.ticks;
    in.ticks_after = std::move(second->ticks);
    in.memory_total = memory_total_;
    in.pages = vm_pages();
    in.page_size = vm_kernel_page_size;
    if (first.report && second->report) {
      const CfRef delta(
          libs().report_create_samples_delta(first.report.get(), second->report.get(), nullptr));
      if (delta) in.report = channels(delta.get());
    }
    in.tables = machine().tables;
    in.gpu_found = machine().gpu_found;
    if (const auto& keys = smc_keys(); !keys.empty()) {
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

  std::uint64_t memory_total_ = 0;
  CfRef channels_;
  CfRef subscribed_;
  CfRef subscription_;
};

}  // namespace

asio::awaitable<std::unique_ptr<MetricsSampler>> create_apple_sampler() {
  co_return co_await run_blocking([]() -> std::unique_ptr<MetricsSampler> {
    auto sampler = AppleSampler::open();
    if (sampler) machine();  // the first request reads the machine's description here
    return sampler;
  });
}

}  // namespace reelkeep

#endif
