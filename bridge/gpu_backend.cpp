/*
 * Finds the GPUs that ggml's Vulkan library may use and loads that library restricted to them. A
 * short-lived Vulkan instance lists the machine's devices, `select` reduces the list to indices,
 * and `load` writes these into GGML_VK_VISIBLE_DEVICES before ggml reads it. What ggml then
 * registers is copied into `g_devices`. That vector is filled inside a call_once and not changed
 * afterwards, so callers can hold the returned reference without a lock. Any failure along the way
 * leaves the vector empty.
 */
#include "gpu_backend.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "cpu_backend.h"
#include "ggml-backend.h"

#if __has_include(<vulkan/vulkan.h>)
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>
// Without the Vulkan headers at build time the probe is compiled out, `load` has an empty body and
// `devices()` returns an empty list.
#define STILLWEND_HAVE_VULKAN_HEADERS 1
#endif

namespace stillwend::gpu_backend {

// Works in two passes: first the wanted order, then the filter. For two devices and `visible`
// "1,0,1,x,9" the order is {1, 0}: the repeated 1, the word x and the out-of-range 9 are skipped.
// A variable that is set but names no valid index selects nothing.
std::vector<std::size_t> select(const std::vector<PhysicalDevice>& found, const char* visible, bool software_allowed) {
  std::vector<std::size_t> order;
  if (visible) {
    std::string list(visible);
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    for (std::string word; in >> word;) {
      // Digits only and at most six of them, so std::stoul can neither throw nor overflow.
      if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || word.size() > 6) continue;
      const std::size_t i = std::stoul(word);
      if (i < found.size() && std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    }
  } else {
    for (std::size_t i = 0; i < found.size(); ++i) order.push_back(i);
  }
  std::vector<std::size_t> chosen;
  for (std::size_t i : order) {
    const PhysicalDevice& d = found[i];
    const bool gpu = d.type == PhysicalDevice::Type::Discrete || d.type == PhysicalDevice::Type::Integrated;
    // Virtual and other device types are refused even when the user names them.
    if (!(gpu || (software_allowed && d.type == PhysicalDevice::Type::Cpu)) || !d.storage_16bit) continue;
    // Compares with the chosen devices only. A GPU whose first driver lacks 16-bit storage can
    // therefore still be taken through a second driver, and among qualifying duplicates the
    // earlier in the order wins.
    const bool seen = std::any_of(chosen.begin(), chosen.end(), [&](std::size_t k) {
      return std::memcmp(found[k].uuid, d.uuid, sizeof d.uuid) == 0;
    });
    if (!seen) chosen.push_back(i);
  }
  return chosen;
}

namespace {

// A software device (Mesa's lavapipe) counts only in test builds, and there only when the test asks.
bool software_allowed() {
#ifdef STILLWEND_TEST_HOOKS
  // Both variables must be set; their values are not looked at.
  return std::getenv("STILLWEND_TEST_HOOKS") && std::getenv("STILLWEND_TEST_SOFTWARE_GPU");
#else
  return false;
#endif
}

#ifdef STILLWEND_HAVE_VULKAN_HEADERS
// The machine's Vulkan devices as the system's Vulkan loader lists them (empty without a loader, an
// instance of version 1.1 or a device). The library stays loaded when it found a device: ggml's Vulkan
// library links the same loader.
std::vector<PhysicalDevice> vulkan_devices(bool& keep_loader) {
  std::vector<PhysicalDevice> out;
  keep_loader = false;
  // Opened at run time, so the program starts on machines without a Vulkan loader. Every entry
  // point is fetched through vkGetInstanceProcAddr for the same reason.
  void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return out;
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  auto version = gipa ? reinterpret_cast<PFN_vkEnumerateInstanceVersion>(gipa(nullptr, "vkEnumerateInstanceVersion")) : nullptr;
  auto create = gipa ? reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance")) : nullptr;
  uint32_t api = 0;
  VkInstance instance = VK_NULL_HANDLE;
  // The Properties2 and Features2 queries used below are core from Vulkan 1.1. A 1.0 loader has no
  // vkEnumerateInstanceVersion, so `version` is null and no instance is made.
  if (version && create && version(&api) == VK_SUCCESS && api >= VK_API_VERSION_1_1) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "stillwend-probe";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (create(&info, nullptr, &instance) != VK_SUCCESS) instance = VK_NULL_HANDLE;
  }
  if (instance != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
    auto props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(gipa(instance, "vkGetPhysicalDeviceProperties2"));
    auto feats2 = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(gipa(instance, "vkGetPhysicalDeviceFeatures2"));
    uint32_t n = 0;
    if (enumerate && props2 && feats2 && enumerate(instance, &n, nullptr) == VK_SUCCESS && n > 0) {
      std::vector<VkPhysicalDevice> phys(n);
      // Accepts VK_INCOMPLETE, a positive code, as well as success. `n` then holds the number
      // actually written, and the resize drops unused entries.
      if (enumerate(instance, &n, phys.data()) >= 0) {
        phys.resize(n);
        for (VkPhysicalDevice p : phys) {
          VkPhysicalDeviceIDProperties id{};
          id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
          VkPhysicalDeviceProperties2 props{};
          props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
          // Chaining `id` through pNext makes the one query also fill in the device UUID;
          // `storage` is chained the same way below.
          props.pNext = &id;
          props2(p, &props);
          VkPhysicalDevice16BitStorageFeatures storage{};
          storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
          VkPhysicalDeviceFeatures2 feats{};
          feats.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
          feats.pNext = &storage;
          feats2(p, &feats);
          PhysicalDevice d;
          switch (props.properties.deviceType) {
            case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: d.type = PhysicalDevice::Type::Integrated; break;
            case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: d.type = PhysicalDevice::Type::Discrete; break;
            case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: d.type = PhysicalDevice::Type::Virtual; break;
            case VK_PHYSICAL_DEVICE_TYPE_CPU: d.type = PhysicalDevice::Type::Cpu; break;
            default: d.type = PhysicalDevice::Type::Other; break;
          }
          d.storage_16bit = storage.storageBuffer16BitAccess == VK_TRUE;
          std::memcpy(d.uuid, id.deviceUUID, sizeof d.uuid);
          out.push_back(d);
        }
      }
    }
    // The instance has to go before the loader may be closed below, since `destroy` points into
    // that library.
    if (destroy) destroy(instance, nullptr);
  }
  keep_loader = !out.empty();
  if (!keep_loader) dlclose(lib);
  return out;
}
#endif

// Written by `load` alone.
std::vector<Device> g_devices;

void load() {
#ifdef STILLWEND_HAVE_VULKAN_HEADERS
  const std::string dir = cpu_backend::library_folder();
  if (dir.empty()) return;
  const std::string path = dir + "/libggml-vulkan.so";
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the library counts as absent.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  bool keep_loader = false;
  const std::vector<PhysicalDevice> found = vulkan_devices(keep_loader);
  // The user's variable is read here, before the setenv below replaces it.
  const std::vector<std::size_t> chosen = select(found, std::getenv("GGML_VK_VISIBLE_DEVICES"), software_allowed());
  if (chosen.empty()) return;
  // ggml's Vulkan library, left to itself, takes every GPU or else the first device that is not a CPU
  // (a virtual GPU, too), and a CPU-type device only when this variable names it: it is given exactly
  // the devices chosen above.
  std::string list;
  // Indices {1, 0} become "1,0", keeping the order `select` gave.
  for (std::size_t i : chosen) list += (list.empty() ? "" : ",") + std::to_string(i);
  if (setenv("GGML_VK_VISIBLE_DEVICES", list.c_str(), 1) != 0) return;
  ggml_backend_reg_t reg = ggml_backend_load(path.c_str());
  if (!reg) return;
  const size_t n = ggml_backend_reg_dev_count(reg);
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t dev = ggml_backend_reg_dev_get(reg, i);
    // Start at zero, so a device that reports nothing is listed with 0 bytes. The total is
    // recorded, not the free amount.
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    const char* desc = ggml_backend_dev_description(dev);
    g_devices.push_back({desc ? desc : "", static_cast<std::uint64_t>(total)});
  }
  // A backend without devices is not left registered for llama.cpp to look at.
  if (g_devices.empty()) ggml_backend_unload(reg);
#endif
}

}  // namespace

const std::vector<Device>& devices() {
  static std::once_flag once;
  // An exception out of `load` leaves the flag unset, and the next call tries again.
  std::call_once(once, load);
  return g_devices;
}

}  // namespace stillwend::gpu_backend
