// CoreFoundation, IOKit and the IOReport library for the macOS sampler, looked up at run time,
// with owning handles for their objects and the few property reads the sampler makes.
#pragma once

#ifdef __APPLE__

#include <mach/mach.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reelkeep::apple {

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

inline constexpr std::uint32_t CF_STRING_ENCODING_UTF8 = 0x08000100;
inline constexpr CfIndex CF_NUMBER_SINT64 = 4;
inline constexpr IoObject IO_MAIN_PORT_DEFAULT = MACH_PORT_NULL;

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

// The libraries, loaded on first use and kept for the life of the process.
const SystemLibraries& libs();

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

bool has_type(CfType p, CfTypeId (*type_id)());
CfRef cf_string(const char* text);
// The text of a CF string; empty for anything else.
std::string to_string(CfType p);
// A property of a registry entry.
CfRef property(IoObject entry, const char* name);
std::optional<std::int64_t> number_property(IoObject entry, const char* name);
// A DVFS table property (frequencies and voltages), parsed.
std::vector<std::uint32_t> table_property(IoObject entry, const char* name);
// The first registry entry of an IOKit class, 0 when there is none.
IoObject matching_service(const char* io_class);

}  // namespace reelkeep::apple

#endif
