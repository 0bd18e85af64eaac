#pragma once
#include "support/CapturedLog.h"

namespace policy_test {

using test_support::CapturedLog;

}  // namespace policy_test
