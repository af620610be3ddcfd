#pragma once

// Who calls an I/O method: the client on whose behalf the call runs. The I/O server sits below the sessions and the
// authentication manager, so the client's side answers the access question and names itself for the audit record.

#include <optional>
#include <string_view>

#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/records/records.hpp>

namespace lumo::kivo {

class method_caller {
public:
    virtual ~method_caller() = default;
    // The rights of the caller's current user on `rights`; `role` is the method's access group, for which the
    // user's role access map may grant rights too.
    virtual access_right_set access_rights(const item_access_right_list& rights,
                                           std::optional<std::string_view> role) const = 0;
    // The user and endpoint that audit records name.
    virtual records::caller_identity identity() const = 0;
};

}  // namespace lumo::kivo
