#pragma once
// Waiting for the window under GoogleTest. QTest's own QTRY_ checks report to a
// QTest run: here a failed one only returns from the test body, and the test
// passes. These wait the same way (the event loop turning until the condition
// holds or the time is up) and fail the GoogleTest test, ending it as ASSERT_
// does. Include this header after every other header of the test.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QTest>

namespace wait_test {

// True once `cond` holds; false when it still does not after `timeout_ms`.
template <class Cond>
bool esperar_ate(Cond cond, int timeout_ms) {
    QDeadlineTimer prazo(timeout_ms);
    while (!cond()) {
        if (prazo.hasExpired()) return cond();
        QTest::qWait(10);
    }
    return true;
}

}  // namespace wait_test

#undef QTRY_VERIFY_WITH_TIMEOUT
#define QTRY_VERIFY_WITH_TIMEOUT(expr, timeout)                                                      \
    do {                                                                                             \
        if (!::wait_test::esperar_ate([&] { return static_cast<bool>(expr); }, (timeout))) {         \
            ADD_FAILURE() << "ainda falso após " << (timeout) << " ms: " << #expr;                   \
            return;                                                                                  \
        }                                                                                            \
    } while (false)

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 15000)

#undef QTRY_COMPARE_WITH_TIMEOUT
#define QTRY_COMPARE_WITH_TIMEOUT(actual, expected, timeout)                                         \
    do {                                                                                             \
        if (!::wait_test::esperar_ate([&] { return (actual) == (expected); }, (timeout))) {          \
            EXPECT_EQ(actual, expected) << "após " << (timeout) << " ms";                            \
            return;                                                                                  \
        }                                                                                            \
    } while (false)

#undef QTRY_COMPARE
#define QTRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, 15000)
