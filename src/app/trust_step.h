// The start-up step that builds the trust pools: the embedded CCA India set and the extra
// roots of the roots option. It never fails; what goes wrong is logged.
#pragma once

#include <functional>
#include <string_view>

#include "base/log.h"
#include "certmeta/trust.h"

namespace app {

// rootsDir is the roots option's value, empty when it was not given. Both pools are absent
// only when the embedded set did not load and no roots directory was given.
certmeta::Trust loadTrust(std::string_view rootsDir, const base::Logf& logf);
// The same with the embedded set's loader given (tests make it fail).
certmeta::Trust loadTrust(std::string_view rootsDir, const base::Logf& logf,
                          const std::function<base::Result<certmeta::Trust>()>& embeddedTrust);

}  // namespace app
