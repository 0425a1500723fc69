// lsblk's pairs output, read when the data drive is looked for.
#include "fuzz_support.h"
#include "storage/block_devices.h"

using namespace trellick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const storage::Disks disks = storage::parserLsblk(fuzz::AsText(data, size));
  for (const auto& [name, columns] : disks) (void)columns.size();
  return 0;
}
