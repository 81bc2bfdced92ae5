/*
 * Passes item 0 to ReadEncryptedItem and returns its result as is, after the check that makes
 * indexing the list valid.
 */
#include "vt_common/alert_params.hpp"

#include "vt_common/encrypted_item.hpp"

namespace vt_common {

toolchains::Result<std::string> AlertDataParamsGet(
    const vt_common_typedef::ReceivedInteraction& data, std::string_view aes_master_key,
    const toolchains::LogFn& /*log*/) {
  if (!data.ItemIsText(0)) return toolchains::Fail(std::string(kAlertItemMissing));
  return ReadEncryptedItem(aes_master_key, (*data.interaction.Data)[0]);
}

}  // namespace vt_common
