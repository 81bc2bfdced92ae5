// DBGenerateOperations: the daemon commands that write one transfer's rows,
// in the form of the first row's table (insert_forms.hpp).
#include "vt_cluster_daemon/vt_cluster_state/cluster_state.hpp"
#include "vt_cluster_daemon/vt_cluster_state/insert_forms.hpp"

namespace vt_cluster_state {

toolchains::Status TVTClusterState::DBGenerateOperations(
    const std::vector<vt_common_typedef::TVTRowInfoTransport>& rows,
    vt_common_typedef::TVTDBOperation& operation) const {
  auto fail = [](std::string_view text) {
    return toolchains::Fail(std::string(kGenerationErrorPrefix) + std::string(text));
  };
  if (rows.empty()) return fail("No rows provided");
  const TVTInsertForm* form = FindInsertForm(rows.front().TableName);
  if (form == nullptr) return fail("Unsupported table name");
  operation.OperationPrefix = std::string(form->prefix);
  return form->generate(rows, operation.*(form->items));
}

}  // namespace vt_cluster_state
