#pragma once
// The GPU backend: ggml's Vulkan library (libggml-vulkan.so), loaded at run time from the folder of
// ggml's own library, beside the CPU libraries, and only when the machine has a Vulkan device that
// counts as a GPU.
#include <cstdint>
#include <string>
#include <vector>

namespace stillwend::gpu_backend {

struct Device {
  std::string name;            // ggml's description of the device (the driver's device name)
  std::uint64_t memory_bytes;  // the device's memory as ggml reports it
};

// Loads the Vulkan backend once, when the Vulkan loader finds a device of a real GPU type (discrete or
// integrated; in test builds also a software device, when the tests ask for it) and the library is in
// ggml's folder; later calls return at once. Safe from any thread, but the first call sets
// GGML_VK_VISIBLE_DEVICES, so it belongs before other threads start (start-up) or under the bridge's
// backend initialisation. Without a loader, a device or the library it returns no device, silently:
// everything then runs on the CPU.
const std::vector<Device>& devices();

// What the selection of devices reads of one Vulkan physical device.
struct PhysicalDevice {
  enum class Type : std::uint8_t { Other, Integrated, Discrete, Virtual, Cpu };
  Type type = Type::Other;
  bool storage_16bit = false;  // 16-bit storage buffers, which every shader of ggml's backend needs
  std::uint8_t uuid[16] = {};
};

// The indices (into `found`, the Vulkan loader's order) of the devices ggml may use: a GPU of a real
// type (or a software device when `software_allowed`) with 16-bit storage, each physical device once
// (a GPU seen through two drivers has one UUID). `visible` is the user's GGML_VK_VISIBLE_DEVICES (null
// when unset): only the devices it names, in its order, and of those only the ones that qualify.
std::vector<std::size_t> select(const std::vector<PhysicalDevice>& found, const char* visible,
                                bool software_allowed);

}  // namespace stillwend::gpu_backend
