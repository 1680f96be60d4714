/*
 * Resolves CoreFoundation, IOKit and IOReport functions by name and builds small property readers
 * on top of them. `libs()` fills the table of pointers once, and its `cf`, `iokit` and `report`
 * flags tell which groups are complete. The readers call through the pointers without testing
 * them, so the matching flag must be checked first: `cf` for the string and type helpers, `iokit`
 * for the registry ones. The property readers hold what they create in CfRef, so early returns
 * release it too.
 */
#ifdef __APPLE__

#include "proxy/telemetry/apple_frameworks.hpp"

#include <dlfcn.h>

#include "proxy/telemetry/apple_metrics.hpp"

namespace reelkeep::apple {

namespace {

// `F` is deduced from the table's pointer, so the address takes on the signature declared there;
// nothing compares it with the library's real one. A library that failed to load gives a null
// function and false.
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
  // `&=` does not short-circuit: one missing function clears the flag, yet the remaining names are
  // still looked up.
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

  // IOKit lookups take and return CF objects, so this flag starts from `cf`; `iokit` being true
  // therefore implies that `cf` is true.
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

  // IOReport also depends on CF objects but not on IOKit, so a failure there does not clear this
  // flag.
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

}  // namespace

const SystemLibraries& libs() {
  // A local static is initialised once even when several threads arrive together. A partial result
  // is kept as well, so a failed lookup is not tried again.
  static const SystemLibraries libraries = load_libraries();
  return libraries;
}

// A null object gives false before any library call. CF references carry no static type, so this
// test has to come before a type-specific read.
bool has_type(CfType p, CfTypeId (*type_id)()) {
  return p && libs().cf_get_type_id(p) == type_id();
}

// The null first argument selects the default allocator. The result owns the string and is empty
// when creation fails.
CfRef cf_string(const char* text) {
  return CfRef(libs().cf_string_create_with_c_string(nullptr, text, CF_STRING_ENCODING_UTF8));
}

std::string to_string(CfType p) {
  if (!has_type(p, libs().cf_string_get_type_id)) return {};
  char buffer[512];
  // The call fails when the text and its terminator do not fit, so a string of more than 511 UTF-8
  // bytes comes back empty rather than cut short.
  if (!libs().cf_string_get_c_string(p, buffer, sizeof buffer, CF_STRING_ENCODING_UTF8)) return {};
  return buffer;
}

CfRef property(IoObject entry, const char* name) {
  const auto key = cf_string(name);
  if (!key) return {};
  // A Create function hands its reference to the caller, so the CfRef must release it; it is empty
  // when the entry lacks the property.
  return CfRef(libs().io_registry_entry_create_cf_property(entry, key.get(), nullptr, 0));
}

std::optional<std::int64_t> number_property(IoObject entry, const char* name) {
  const auto value = property(entry, name);
  std::int64_t n = 0;
  // The type is tested first because CFNumberGetValue expects a number. That call also returns
  // false when the conversion loses information, so a fractional value gives no result.
  if (!has_type(value.get(), libs().cf_number_get_type_id) ||
      !libs().cf_number_get_value(value.get(), CF_NUMBER_SINT64, &n)) {
    return std::nullopt;
  }
  return n;
}

std::vector<std::uint32_t> table_property(IoObject entry, const char* name) {
  const auto value = property(entry, name);
  if (!has_type(value.get(), libs().cf_data_get_type_id)) return {};
  // The pointer leads into the CF data object, so `value` has to stay alive until the table is
  // parsed.
  const auto* bytes = libs().cf_data_get_byte_ptr(value.get());
  const auto size = libs().cf_data_get_length(value.get());
  if (!bytes || size <= 0) return {};
  return parse_dvfs_table({bytes, static_cast<std::size_t>(size)});
}

// The caller owns the returned object and must release it, for example by wrapping it in an IoRef.
IoObject matching_service(const char* io_class) {
  // This stays a raw reference because the lookup below consumes it; a CfRef would release it a
  // second time.
  const CfType matching = libs().io_service_matching(io_class);
  if (!matching) return 0;
  return libs().io_service_get_matching_service(IO_MAIN_PORT_DEFAULT, matching);  // consumed
}

}  // namespace reelkeep::apple

#endif
