# Source this file to run the module with the Vulkan device of this machine:
# the module opens the loader as "libvulkan.dylib", so a directory of the build
# holds that name as a link to the system loader and goes on the library path
# (read by the dynamic loader only at process start), with Mesa's lavapipe as
# the only driver. The build (tests/CMakeLists.txt) creates the link.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export LD_LIBRARY_PATH="$root/build/cmake/vulkan-loader${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
for icd in /usr/share/vulkan/icd.d/lvp_icd*.json; do
  export VK_DRIVER_FILES="$icd"
  break
done
