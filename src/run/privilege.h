// Giving up privilege that the caller does not have.
#pragma once

namespace wattrun {

// True when the process has more privilege than the user who started it: a set-user-ID or
// set-group-ID binary, or file capabilities (such as cap_sys_rawio) granted to a non-root user.
bool runs_elevated();

// Drops every privilege the caller lacks: real, effective and saved IDs all become the real ones
// and every capability set is emptied. Returns false with errno set when the kernel refuses; a
// process that then carried on would run the command with privilege its user never had.
bool drop_privilege();

}  // namespace wattrun
