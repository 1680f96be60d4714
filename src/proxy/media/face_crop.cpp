#include "proxy/media/face_crop.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <turbojpeg.h>

namespace reelkeep {

namespace {

// v cut toward zero and saturated to 0..4294967295 (not-a-number gives 0).
std::uint32_t to_pixels(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Larger cut-outs are refused rather than allocated (a 16-bit JPEG dimension squared is 4 G).
constexpr std::uint64_t MAX_CROP_PIXELS = 100'000'000;

// libjpeg reports a fatal error by jumping back to the decoder with its message.
struct DecodeError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_fatal_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<DecodeError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void ignore_message(j_common_ptr) {}

// What the decoder hands back: the cut-out's RGB pixels.
struct Pixels {
  std::vector<unsigned char> rgb;
  CropRect rect;
};

// Decodes the rows and columns of the box into `out` (RGB). Returns false with libjpeg's message
// in `error`. Only plain data lives in this frame: it is left by longjmp on errors.
bool decode_box(const unsigned char* data, std::size_t size, const double box[4], bool partial,
                Pixels* out, char* error, std::size_t error_size) {
  jpeg_decompress_struct cinfo;
  DecodeError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_fatal_error;
  err.mgr.output_message = ignore_message;
  err.message[0] = '\0';
  // Changed after setjmp and read after the jump: volatile.
  unsigned char* volatile row = nullptr;
  if (setjmp(err.jump)) {
    std::snprintf(error, error_size, "%s", err.message);
    std::free(row);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);

  const CropRect rect =
      face_crop_rect(box[0], box[1], box[2], box[3], cinfo.output_width, cinfo.output_height);
  out->rect = rect;
  if (static_cast<std::uint64_t>(rect.width) * rect.height > MAX_CROP_PIXELS) {
    std::snprintf(error, error_size, "the face box is too large");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The decoded columns: the whole width, or the box widened to whole blocks.
  JDIMENSION first_column = 0, columns = cinfo.output_width;
  if (partial && rect.width < cinfo.output_width) {
    first_column = rect.left;
    columns = rect.width;
    jpeg_crop_scanline(&cinfo, &first_column, &columns);
  }
  const std::uint32_t last_row = rect.top + rect.height;  // at most the picture's height
  // A full decode reads every row; a partial one stops after the box.
  const std::uint32_t stop_row = partial ? last_row : cinfo.output_height;
  if (partial && rect.top > 0) {
    jpeg_skip_scanlines(&cinfo, rect.top);
  }
  row = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(columns) * 3));
  out->rgb.resize(static_cast<std::size_t>(rect.width) * rect.height * 3);
  const std::size_t skip = static_cast<std::size_t>(rect.left - first_column) * 3;
  while (cinfo.output_scanline < stop_row) {
    const std::uint32_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    if (y < rect.top || y >= last_row) continue;
    std::copy_n(row + skip, static_cast<std::size_t>(rect.width) * 3,
                out->rgb.data() + static_cast<std::size_t>(y - rect.top) * rect.width * 3);
  }
  std::free(row);
  row = nullptr;
  // The rows below the box are never decoded.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

CropRect face_crop_rect(double x, double y, double w, double h, std::uint32_t width,
                        std::uint32_t height) {
  const bool normalised = x <= 1.0 && y <= 1.0 && w <= 1.0 && h <= 1.0;
  std::uint32_t px, py, pw, ph;
  if (normalised) {
    px = to_pixels(x * width);
    py = to_pixels(y * height);
    pw = to_pixels(w * width);
    ph = to_pixels(h * height);
  } else {
    px = to_pixels(x);
    py = to_pixels(y);
    pw = to_pixels(w);
    ph = to_pixels(h);
  }
  CropRect r;
  r.left = std::min(px, width == 0 ? 0u : width - 1);
  r.top = std::min(py, height == 0 ? 0u : height - 1);
  r.width = std::min(width > r.left ? width - r.left : 0u, pw);
  r.height = std::min(height > r.top ? height - r.top : 0u, ph);
  if (r.width == 0) r.width = 1;
  if (r.height == 0) r.height = 1;
  return r;
}

CropOutcome crop_face(std::string_view jpeg, double x, double y, double w, double h,
                      bool partial_decode) {
  CropOutcome outcome;
  const double box[4] = {x, y, w, h};
  Pixels pixels;
  char error[JMSG_LENGTH_MAX + 1] = {};
  if (!decode_box(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), box,
                  partial_decode, &pixels, error, sizeof error)) {
    outcome.status = CropOutcome::Status::decode_failed;
    outcome.error = error;
    return outcome;
  }

  tjhandle encoder = tjInitCompress();
  if (!encoder) {
    outcome.status = CropOutcome::Status::encode_failed;
    outcome.error = tjGetErrorStr2(nullptr);
    return outcome;
  }
  unsigned char* encoded = nullptr;
  unsigned long encoded_size = 0;
  const auto& r = pixels.rect;
  const int rc = tjCompress2(encoder, pixels.rgb.data(), static_cast<int>(r.width),
                             static_cast<int>(r.width) * 3, static_cast<int>(r.height), TJPF_RGB,
                             &encoded, &encoded_size, TJSAMP_420, FACE_JPEG_QUALITY, 0);
  if (rc != 0) {
    outcome.status = CropOutcome::Status::encode_failed;
    outcome.error = tjGetErrorStr2(encoder);
  } else {
    outcome.jpeg.assign(reinterpret_cast<const char*>(encoded), encoded_size);
  }
  tjFree(encoded);
  tjDestroy(encoder);
  return outcome;
}

}  // namespace reelkeep
