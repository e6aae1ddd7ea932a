// A Windows program built only against the unpacked zip, using what needs no server across the
// DLL's boundary: digests from the system, the wire codec, GUIDs, a file with a non-ASCII name
// in the folder given as its argument, an error raised in the library and caught here by its
// type, and the message queue shared with a thread of this program.
// Prints one line per check and exits with 0 when every check held, 1 otherwise.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "linkwell/core/LinkwellClasses.h"
#include "linkwell/core/ThreadMessageQueue.h"
#include "linkwell/engine/HashFunctions.h"
#include "linkwell/engine/Protocol.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Guid.h"
#include "linkwell/platform/Stream.h"

using namespace linkwell;

namespace {

int Failures = 0;

void Check(const char* What, bool Held, const std::string& Seen) {
    std::printf("%s: %s (%s)\n", What, Held ? "ok" : "FAILED", Seen.c_str());
    if (!Held)
        ++Failures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string Folder = argv[1];

    const std::string MD5 = HashMD5Hex("abc");
    Check("md5", MD5 == "900150983CD24FB0D6963F7D28E17F72", MD5);
    const std::string SHA512 = HashSHA512Hex("abc");
    Check("sha512", SHA512.rfind("DDAF35A193617ABA", 0) == 0 && SHA512.size() == 128, SHA512.substr(0, 16));

    const std::string Line = protocol::FormatCommand(7, "echo", "h\xC3\xA9llo");
    Check("codec",
          Line == "7 700 echo h\xC3\xA9llo" &&
              protocol::CutCommandArguments(protocol::Strip(Line), "echo") == "h\xC3\xA9llo",
          Line);

    const TGUID Guid = NewGUID();
    Check("guid", StringToGUID(GUIDToString(Guid)) == Guid && !(Guid == NewGUID()), GUIDToString(Guid));

    const std::string Name = Folder + "\\\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.bin";
    std::string Back;
    {
        TFileStream Created(Name, TFileOpenMode::CreateNew);
        Created.Write("payload", 7);
    }
    {
        TFileStream Reader(Name, TFileOpenMode::OpenReadOnly);
        Back.resize(static_cast<std::size_t>(Reader.Size()));
        Reader.ReadBuffer(Back.data(), Back.size());
    }
    Check("file", Back == "payload" && FileExists(Name), Back);

    std::string Raised = "nothing raised";
    try {
        TFileStream Missing(Folder + "\\missing \xE2\x82\xAC.bin", TFileOpenMode::OpenReadOnly);
    } catch (const EFOpenError& Error) {
        Raised = Error.what();
    }
    Check("error",
          Raised.rfind("Cannot open file \"", 0) == 0 && Raised.find("missing \xE2\x82\xAC.bin") != std::string::npos,
          Raised);

    // The queue's lock is taken here (its inline lock()) and inside the DLL (Add, Count) on the
    // same thread and from a thread of this program.
    TThreadMessageQueue Queue;
    std::thread Producer([&Queue] {
        for (int I = 0; I < 1000; ++I) {
            auto Chat = std::make_unique<TMessageChat>();
            Chat->Text = std::to_string(I);
            Queue.Add(std::move(Chat));
        }
    });
    Producer.join();
    int Popped = 0;
    bool InOrder = true;
    {
        std::lock_guard Guard(Queue);
        Queue.Add(std::make_unique<TMessageChat>());
        while (Queue.Count() > 0) {
            auto Message = Queue.Pop();
            auto* Chat = dynamic_cast<TMessageChat*>(Message.get());
            if (Popped < 1000)
                InOrder = InOrder && Chat != nullptr && Chat->Text == std::to_string(Popped);
            ++Popped;
        }
    }
    Check("queue", Popped == 1001 && InOrder, std::to_string(Popped) + " popped");

    return Failures == 0 ? 0 : 1;
}
