#pragma once
// The archive suite's helpers: the shared test folder and file helpers, a
// stream's bytes, an error's message, the component's events as text.
#include "archive/ZLIBArchive.h"
#include "platform/Errors.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::MessageOf;
using testsupport::ReadFile;
using testsupport::TreeOf;
using testsupport::TTempFolder;
using testsupport::WriteFile;

inline std::string StreamText(const TMemoryStream& s)
{
    return std::string(s.Bytes().begin(), s.Bytes().end());
}

// OnProgress and OnArchiveOpened as one list of lines, in the order raised.
struct TEventLog {
    std::vector<std::string> lines;
    void Attach(TZLBArchive& a)
    {
        a.OnProgress = [this](const std::string& msg, int32_t pct) {
            lines.push_back("progress " + msg + " " + std::to_string(pct));
        };
        a.OnArchiveOpened = [this, &a](TZLBArchive* sender) {
            lines.push_back(sender == &a ? "opened" : "opened by a stranger");
        };
    }
};
