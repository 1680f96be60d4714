// Face crops with the partial decode against a full decode, side by side, on a 1920×1080 frame.
//   face_crop_bench [ROUNDS] [CROPS_PER_ROUND]
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "proxy/media/face_crop.hpp"

namespace {

// A frame with gradients, edges and noise, so that its entropy-coded size is that of real video.
std::string make_frame(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  // The seed is fixed, so runs with the same standard library compress the same pixels and their
  // times can be compared.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Squares of 40 pixels alternate between 0 and 60: at y = 0, x = 39 gives 0 and x = 40 gives
      // 60, which puts hard edges into the red and blue channels.
      const int checker = ((x / 40 + y / 40) % 2) ? 60 : 0;
      // The sum can leave the byte range, so it is clamped before the cast: at x = 1919 it may
      // reach 199 + 60 + 12 = 271, which would otherwise wrap to 15.
      p[0] = static_cast<unsigned char>(std::clamp(x * 200 / width + checker + noise(rng), 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(y * 200 / height + noise(rng), 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(128 + checker + noise(rng), 0, 255));
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, TurboJPEG allocates the output itself, so it has to be released
  // with tjFree, after the bytes are copied into the string.
  tjCompress2(h, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

double per_crop_us(const std::string& jpeg, bool partial, int count, double x, double y, double w,
                   double h) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto r = reelkeep::crop_face(jpeg, x, y, w, h, partial);
    // A failed crop ends the program, so the mean never includes a call that returned early with
    // an error.
    if (r.status != reelkeep::CropOutcome::Status::ok) {
      std::fprintf(stderr, "crop failed: %s\n", r.error.c_str());
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / count;
}

// Takes a copy because sorting reorders it. With an even count this is the upper of the two middle
// values: index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string jpeg = make_frame(1920, 1080);
  std::printf("frame 1920x1080, %zu bytes of JPEG; %d rounds of %d crops, alternating\n",
              jpeg.size(), rounds, count);
  struct Box {
    const char* name;
    double x, y, w, h;
  };
  // Positions and sizes are fractions of the frame. The first two boxes take 10% of each side, the
  // last 0.316 × 0.316, about 10% of the area.
  const Box boxes[] = {
      {"10% box (192x108) in the middle", 0.45, 0.45, 0.1, 0.1},
      {"10% box (192x108) near the top", 0.45, 0.05, 0.1, 0.1},
      {"10% of the area (607x341) in the middle", 0.34, 0.34, 0.316, 0.316},
  };
  for (const auto& b : boxes) {
    std::vector<double> partial, full;
    per_crop_us(jpeg, true, 5, b.x, b.y, b.w, b.h);  // warm-up
    per_crop_us(jpeg, false, 5, b.x, b.y, b.w, b.h);
    for (int r = 0; r < rounds; ++r) {
      // Both decodes run in each round, so a slow drift in machine speed affects the two medians
      // alike.
      partial.push_back(per_crop_us(jpeg, true, count, b.x, b.y, b.w, b.h));
      full.push_back(per_crop_us(jpeg, false, count, b.x, b.y, b.w, b.h));
    }
    const double p = median(partial), f = median(full);
    std::printf("%-42s partial %8.0f us  full %8.0f us  speed-up %.2fx\n", b.name, p, f, f / p);
  }
  return 0;
}
