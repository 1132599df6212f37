// What the tests' stand-in of the Entrust bridge answers, shared by the
// bridge and the suites that drive it.
#ifndef QEL_TESTS_TNDCERT_TEST_BRIDGE_H
#define QEL_TESTS_TNDCERT_TEST_BRIDGE_H

#include <cstdint>

// The error code a refusing bridge leaves in the caller's error slot.
constexpr int32_t kTestBridgeError = 4242;
// Its error texts.
constexpr char kTestNoContextText[] = "No context for the test CMS";
constexpr char kTestRefusedText[] = "Request refused by the test CMS";
constexpr char kTestChainRefusedText[] = "Chain refused by the test CMS";
// The length verify-refuse-short gives its text: "Chain refused".
constexpr uint32_t kTestShortTextLength = 13;

#endif  // QEL_TESTS_TNDCERT_TEST_BRIDGE_H
