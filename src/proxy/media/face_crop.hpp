// Cutting a face box out of a JPEG frame: the box geometry and the decode, crop and encode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reelkeep {

inline constexpr int FACE_JPEG_QUALITY = 75;

struct CropRect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const CropRect&) const = default;
};

// The rectangle a face box names in a picture of `width` × `height` pixels. When all four values
// are at most 1 the box is a fraction of the picture, otherwise it is in pixels. Values are cut
// to whole pixels (negative and not-a-number give 0, huge ones 4294967295), the corner is kept
// inside the picture, the size inside what is left of it, and a size of 0 becomes 1.
CropRect face_crop_rect(double x, double y, double w, double h, std::uint32_t width,
                        std::uint32_t height);

struct CropOutcome {
  enum class Status { ok, decode_failed, encode_failed };
  Status status = Status::ok;
  std::string jpeg;   // the cut-out at quality 75 when ok
  std::string error;  // the image library's text otherwise
};

// Decodes `jpeg`, cuts out the face box and encodes the cut-out. With `partial_decode` only the
// rows and columns the box needs are decoded; the rectangle and its size are the same either
// way. Blocking (CPU work): run it on the blocking pool.
CropOutcome crop_face(std::string_view jpeg, double x, double y, double w, double h,
                      bool partial_decode = true);

}  // namespace reelkeep
