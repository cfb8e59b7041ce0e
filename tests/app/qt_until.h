// Waiting in the Qt tests: the event loop runs while a condition is awaited,
// bounded against a hang.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <functional>

#include "tests/common/test_support.h"

// Processes events until pred holds; false once the bound against a hang
// has passed.
inline bool Until(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (pred()) return true;
    QTest::qWait(10);
  }
  return pred();
}
