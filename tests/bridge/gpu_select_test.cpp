// Which Vulkan devices the GPU backend hands to ggml: real GPUs only, each physical device once, the
// user's own GGML_VK_VISIBLE_DEVICES narrowing the choice, never widening it.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu_backend.h"

using stillwend::gpu_backend::PhysicalDevice;
using stillwend::gpu_backend::select;
using Type = PhysicalDevice::Type;

namespace {
// Two calls with the same `uuid` give devices that count as one physical GPU, which is how the
// two-drivers row makes its duplicate. The other rows give each device its own value, so none is
// dropped as a repeat by accident.
PhysicalDevice dev(Type t, bool storage16 = true, unsigned char uuid = 0) {
  PhysicalDevice d;
  d.type = t;
  d.storage_16bit = storage16;
  // Clearing the whole array first leaves byte 0 as the only byte in which two identifiers can
  // differ.
  std::memset(d.uuid, 0, sizeof d.uuid);
  d.uuid[0] = uuid;
  return d;
}
}  // namespace

TEST(GpuSelect, RealGpusOnlyEachOnce) {
  struct Case {
    const char* what;
    std::vector<PhysicalDevice> found;
    // Null stands for no list from the user and leaves the choice alone, while an empty string is
    // a list that names nothing, so no device is chosen.
    const char* visible;
    bool software;
    // Indices into `found`, in the order they are to be used. For "5,x,-1,0,0" over one device, 5
    // is out of range, x and -1 name no device, and the second 0 is a repeat, leaving {0}.
    std::vector<std::size_t> chosen;
  } cases[] = {
      {"no device", {}, nullptr, false, {}},
      {"discrete and integrated", {dev(Type::Discrete, true, 1), dev(Type::Integrated, true, 2)}, nullptr, false, {0, 1}},
      {"software device alone", {dev(Type::Cpu, true, 1)}, nullptr, false, {}},
      {"software device, tests allow it", {dev(Type::Cpu, true, 1)}, nullptr, true, {0}},
      {"virtual GPU and other never", {dev(Type::Virtual, true, 1), dev(Type::Other, true, 2)}, nullptr, true, {}},
      {"GPU and the software device", {dev(Type::Cpu, true, 1), dev(Type::Discrete, true, 2)}, nullptr, false, {1}},
      {"without 16-bit storage", {dev(Type::Discrete, false, 1), dev(Type::Integrated, true, 2)}, nullptr, false, {1}},
      {"one GPU through two drivers", {dev(Type::Discrete, true, 7), dev(Type::Discrete, true, 7)}, nullptr, false, {0}},
      {"user's list, its order", {dev(Type::Discrete, true, 1), dev(Type::Discrete, true, 2)}, "1,0", false, {1, 0}},
      {"user's list with spaces", {dev(Type::Discrete, true, 1), dev(Type::Discrete, true, 2)}, " 1 ", false, {1}},
      {"user's list names a software device", {dev(Type::Cpu, true, 1), dev(Type::Discrete, true, 2)}, "0", false, {}},
      {"user's list out of range and junk", {dev(Type::Discrete, true, 1)}, "5,x,-1,0,0", false, {0}},
      {"user's list empty", {dev(Type::Discrete, true, 1)}, "", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select(c.found, c.visible, c.software), c.chosen) << c.what;
}
