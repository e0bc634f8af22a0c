#pragma once
// A logger that keeps every log line the SDK writes, as it is written (before the file logger's
// formatting), for tests that look for what reached the log.
#include <mutex>
#include <string>

#include "log/LDAbstractLogger.h"
#include "log/LDLog.h"

namespace quarra::test {

class KeepingLogger : public LDAbstractLogger {
  public:
    KeepingLogger() : LDAbstractLogger("test.keeping") {}
    void logMessage(const LDLogMessagePtr& message) override {
        std::lock_guard lock(mutex_);
        text_ += message->message() + "\n";
    }
    // Every line logged so far.
    std::string text() {
        LDLog::sharedInstance().flushLog();
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

}  // namespace quarra::test
