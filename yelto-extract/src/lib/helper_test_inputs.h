// Inputs that open a test-only failure in a helper started with --test-hooks (HelperOptions::test_hooks):
// it crashes, hangs, or allocates without end when the request's bytes contain one of these; or, for a
// file passed as a descriptor, every read of the file fails as a failing disk's would. Public so that
// the tests of the programs that use the helpers can write such files.
#pragma once

namespace yelto::extract::helper_protocol {

inline constexpr const char* kTestCrash = "%KEL-TEST-HELPER-CRASH";
inline constexpr const char* kTestHang = "%KEL-TEST-HELPER-HANG";
inline constexpr const char* kTestBloat = "%KEL-TEST-HELPER-BLOAT";
inline constexpr const char* kTestReadFails = "%KEL-TEST-HELPER-READ-FAILS";

}  // namespace yelto::extract::helper_protocol
