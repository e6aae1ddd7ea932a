// The connected-clients list: the join and leave passes, the extraction rule, the document
// decoding (through the component's ProcessIncomingClientList) and the error path.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linkwell/component/Linkwell.h"
#include "linkwell/component/LinkwellClientList.h"
#include "linkwell/platform/Errors.h"
#include "linkwell/platform/Text.h"

namespace linkwell {
namespace {

// Written in upper case with braces, the form GUIDToString returns, so a parsed ID can be compared
// with these texts directly.
const std::string GuidA = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const std::string GuidB = "{00000001-0002-0003-0405-060708090A0B}";
const std::string GuidC = "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFE}";

// One document line as a server writes it; ",LOGINNAME=" fills the eleven unread characters.
std::string Line(const std::string& Guid, const std::string& Login, const std::string& User, const std::string& IP) {
    // A braced GUID is 38 characters long and the filler 11, so the login name begins at offset
    // 49.
    return Guid + ",LOGINNAME=" + Login + ",USERNAME=" + User + ",IPADDRESS=" + IP;
}
std::string LineA() {
    return Line(GuidA, "A", "Alice", "10.0.0.1");
}
std::string LineB() {
    return Line(GuidB, "B", "Bob", "10.0.0.2");
}
std::string LineC() {
    return Line(GuidC, "C", "Carol", "::1");
}

std::string Bom8(const std::string& Text) {
    return "\xEF\xBB\xBF" + Text;
}
// Builds the bytes by hand instead of copying the units, so the result does not depend on the byte
// order of the machine: 'A' is 41 00 in little-endian and 00 41 in big-endian form.
std::string Utf16Document(const std::string& Text, bool BigEndian) {
    std::string Bytes = BigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t Unit : Utf8ToUtf16(Text)) {
        const char Low = static_cast<char>(Unit & 0xFF);
        const char High = static_cast<char>(Unit >> 8);
        // The braces choose the initializer-list constructor, which keeps the zero bytes; a C
        // string would stop at them.
        Bytes += BigEndian ? std::string{High, Low} : std::string{Low, High};
    }
    return Bytes;
}

// A component whose list events are written down as "+Login" / "-Login" (space separated); the
// list itself reads "Login/User/IP" per client, comma separated.
class ClientListTest : public ::testing::Test {
protected:
    ClientListTest() {
        Client.SetOnClientConnected([this](TObject* Sender, TClient* C) { Record(Sender, "+", C); });
        Client.SetOnClientDisconnected([this](TObject* Sender, TClient* C) { Record(Sender, "-", C); });
    }

    void Record(TObject* Sender, const char* Sign, TClient* C) {
        EXPECT_EQ(Sender, &Client);
        // Raised with the list's lock held: the same thread may take it again.
        std::lock_guard Again(*Client.ClientList);
        // On a join the client has to be added before the event, on a leave removed after it. Find
        // must return the very same object in both cases.
        EXPECT_EQ(Client.ClientList->Find(C->ID), C) << "a client is in the list during its own event";
        Events += (Events.empty() ? "" : " ") + (Sign + C->LoginName);
    }

    // Applies a document of raw bytes the way the poll does.
    void Apply(const std::string& Bytes) {
        TMessageBinaryMemory Message;
        Message.DataType = TLinkwellClient::ClientListDataType;
        Message.Data->Write(Bytes.data(), Bytes.size()); // left at its end: the update rewinds
        // Tests compare Events straight after Apply, so the handlers have to run before this call
        // returns.
        Client.ProcessIncomingClientList(Message);
    }

    std::string List() const {
        std::string Text;
        for (const auto& C : Client.ClientList->Clients())
            Text += (Text.empty() ? "" : ",") + C->LoginName + "/" + C->UserName + "/" + C->IPAddress;
        return Text;
    }

    TLinkwellClient Client;
    std::string Events;
};

// Events collects what all the documents of a case raised, while List is the state after the last
// one.
struct TUpdateCase {
    const char* Name;
    std::vector<std::string> Documents; // raw bytes, applied in order
    std::string Events;
    std::string List;
};

// An update first joins the new clients in document order, then lets the missing ones leave from
// the end of the list. With A, B in the list, a document of B, C gives +C and then -A; from A, B,
// C an empty document gives -C -B -A.
TEST_F(ClientListTest, DocumentsTable) {
    const std::string AB = LineA() + "\r\n" + LineB() + "\r\n";
    // Same GUID as A but with other fields: comparing IDs as text would give +A2 and -A here.
    const std::string LowerA = Line("{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "A2", "Other", "x");
    // Mixes characters of one, two and four UTF-8 bytes; the last needs a surrogate pair in the
    // UTF-16 documents. Read as Windows-1252, byte 0x85 is U+2026, which is why E2 80 A6 appears
    // in that expected text.
    const std::string NonAscii = Line(GuidA, "zoe", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m \xF0\x9F\x98\x80", "10.0.0.1");
    const std::vector<TUpdateCase> Cases = {
        {"A and B into an empty list", {AB}, "+A +B", "A/Alice/10.0.0.1,B/Bob/10.0.0.2"},
        {"the same document again", {AB, AB}, "+A +B", "A/Alice/10.0.0.1,B/Bob/10.0.0.2"},
        {"B and C after A and B",
         {AB, LineB() + "\r\n" + LineC() + "\r\n"},
         "+A +B +C -A",
         "B/Bob/10.0.0.2,C/Carol/::1"},
        {"an empty document: all leave, last first", {AB + LineC(), ""}, "+A +B +C -C -B -A", ""},
        {"one ID named twice: the first line wins",
         {LineA() + "\r\n" + Line(GuidA, "X", "Xavier", "10.9.9.9") + "\r\n"},
         "+A",
         "A/Alice/10.0.0.1"},
        {"a changed user name keeps the first one",
         {LineA(), Line(GuidA, "A", "Alicia", "10.0.0.7")},
         "+A",
         "A/Alice/10.0.0.1"},
        {"lower-case GUID is the same client", {LineA(), LowerA}, "+A", "A/Alice/10.0.0.1"},
        {"UTF-8 mark keeps a non-ASCII name",
         {Bom8(NonAscii)},
         "+zoe",
         "zoe/Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m \xF0\x9F\x98\x80/10.0.0.1"},
        // Without a mark the same bytes are Windows-1252: each UTF-8 byte becomes its own character.
        {"the same bytes without a mark: Windows-1252",
         {NonAscii},
         "+zoe",
         "zoe/Zo\xC3\x83\xC2\xAB \xC3\x83\xE2\x80\xA6ngstr\xC3\x83\xC2\xB6m \xC3\xB0\xC5\xB8\xCB\x9C\xE2\x82\xAC/"
         "10.0.0.1"},
        {"UTF-16 LE with mark",
         {Utf16Document(NonAscii + "\r\n" + LineB(), false)},
         "+zoe +B",
         "zoe/Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m \xF0\x9F\x98\x80/10.0.0.1,B/Bob/10.0.0.2"},
        {"UTF-16 BE with mark",
         {Utf16Document(NonAscii + "\n" + LineB(), true)},
         "+zoe +B",
         "zoe/Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m \xF0\x9F\x98\x80/10.0.0.1,B/Bob/10.0.0.2"},
        {"final CR LF", {LineA() + "\r\n" + LineB() + "\r\n"}, "+A +B", "A/Alice/10.0.0.1,B/Bob/10.0.0.2"},
        {"final LF", {LineA() + "\n" + LineB() + "\n"}, "+A +B", "A/Alice/10.0.0.1,B/Bob/10.0.0.2"},
        {"final CR", {LineA() + "\r" + LineB() + "\r"}, "+A +B", "A/Alice/10.0.0.1,B/Bob/10.0.0.2"},
        {"no final break, mixed breaks",
         {LineA() + "\r" + LineB() + "\n" + LineC()},
         "+A +B +C",
         "A/Alice/10.0.0.1,B/Bob/10.0.0.2,C/Carol/::1"},
        {"then a document of C only", {AB + LineC(), LineC() + "\r\n"}, "+A +B +C -B -A", "C/Carol/::1"},
    };
    for (const TUpdateCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The cases share one component. Clear raises no events, and emptying the log as well lets
        // each case start from nothing.
        Client.ClientList->Clear();
        Events.clear();
        for (const std::string& Document : Case.Documents)
            Apply(Document);
        EXPECT_EQ(Events, Case.Events);
        EXPECT_EQ(List(), Case.List);
    }
}

struct TFieldsCase {
    const char* Name;
    std::string Line;
    std::string LoginName, UserName, IPAddress;
};

TEST(ClientListExtraction, FieldsByPositionsInCharacters) {
    const std::string G = GuidA; // positions 10 and 11 start "-8B86..." and "8B86..."
    // The expected values follow one rule: a missing key counts as position 0, and the value
    // starts at that position plus the key's length. ",USERNAME=" has 10 characters and
    // ",IPADDRESS=" 11, so without them reading starts at character 10 or 11, counted from 1,
    // inside the GUID. The login name ends where the user key begins and the user name where the
    // address key begins; if that end lies before the start, the field is empty.
    const std::vector<TFieldsCase> Cases = {
        {"well formed", Line(G, "alice", "Alice A", "10.0.0.1"), "alice", "Alice A", "10.0.0.1"},
        {"empty fields", Line(G, "", "", ""), "", "", ""},
        // The eleven unread characters and the names counted as characters, not bytes.
        {"non-ASCII filler and names",
         G + "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB" +
             "\xE2\x82\xAC"
             "x,USERNAME=\xF0\x9F\x98\x80,IPADDRESS=fe80::1",
         "\xE2\x82\xAC"
         "x",
         "\xF0\x9F\x98\x80", "fe80::1"},
        {"no user name key: the user name starts at 10", G + ",LOGINNAME=alice,IPADDRESS=1.2.3.4", "",
         "-8B86-D011-B42D-00C04FC964FF},LOGINNAME=alice", "1.2.3.4"},
        {"no address key: empty user name, address from 11", G + ",LOGINNAME=alice,USERNAME=Al", "alice", "",
         "8B86-D011-B42D-00C04FC964FF},LOGINNAME=alice,USERNAME=Al"},
        {"no keys at all", G + ",LOGINNAME=alice", "", "", "8B86-D011-B42D-00C04FC964FF},LOGINNAME=alice"},
        {"GUID only", G, "", "", "8B86-D011-B42D-00C04FC964FF}"},
        {"keys in the other order", G + ",LOGINNAME=bob,IPADDRESS=1.1.1.1,USERNAME=Bob", "bob,IPADDRESS=1.1.1.1", "",
         "1.1.1.1,USERNAME=Bob"},
        {"first occurrence of each key counts", Line(G, "a", "b,USERNAME=c", "d,IPADDRESS=e"), "a", "b,USERNAME=c",
         "d,IPADDRESS=e"},
        {"keys are case-sensitive", G + ",LOGINNAME=a,username=b,ipaddress=c", "", "",
         "8B86-D011-B42D-00C04FC964FF},LOGINNAME=a,username=b,ipaddress=c"},
    };
    for (const TFieldsCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The non-ASCII row's filler is eleven characters but 22 bytes, so counting bytes would
        // start the login name inside the filler.
        const TClientList::TLineFields Fields = TClientList::ExtractFields(Case.Line);
        EXPECT_EQ(Fields.LoginName, Case.LoginName);
        EXPECT_EQ(Fields.UserName, Case.UserName);
        EXPECT_EQ(Fields.IPAddress, Case.IPAddress);
    }
}

TEST(ClientListExtraction, IDOfEveryMalformedLineIsAConversionErrorNamingTheText) {
    // The quoted part is at most the first 38 characters of the line, the length of a braced GUID.
    // The GUID without braces has only 36, so the error text also takes in the ",L" behind it.
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {"", "''"},
        {"{6F9619FF-8B86-D011-B42D-00C04FC964F}", "'{6F9619FF-8B86-D011-B42D-00C04FC964F}'"},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF,LOGINNAME=x", "'6F9619FF-8B86-D011-B42D-00C04FC964FF,L'"},
        {"{6F9619FF-8B86-D011-B42D-00C04FC964FG},LOGINNAME=x", "'{6F9619FF-8B86-D011-B42D-00C04FC964FG}'"},
        {"garbage", "'garbage'"},
    };
    for (const auto& [Text, Quoted] : Cases) {
        SCOPED_TRACE(Text);
        try {
            TClientList::ExtractID(Text);
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& Error) {
            // Searching with both quote marks proves where the text starts and ends; a longer or
            // shorter excerpt would not match.
            EXPECT_NE(std::string(Error.what()).find(Quoted), std::string::npos) << Error.what();
        }
    }
    EXPECT_EQ(GUIDToString(TClientList::ExtractID(LineA())), GuidA);
}

TEST_F(ClientListTest, MalformedSecondLineKeepsEarlierJoinsAndSkipsTheLeavePass) {
    // C has to be in the list beforehand: the failing document does not name it, so a leave pass
    // would show up as -C.
    Apply(LineC());
    Events.clear();
    try {
        Apply(LineA() + "\r\nnot a client line\r\n" + LineB());
        FAIL() << "no conversion error";
    } catch (const EConvertError& Error) {
        EXPECT_NE(std::string(Error.what()).find("'not a client line'"), std::string::npos) << Error.what();
    }
    EXPECT_EQ(Events, "+A"); // B never joined, C never left
    EXPECT_EQ(List(), "C/Carol/::1,A/Alice/10.0.0.1");
    // The lock was released: another thread can take it.
    std::thread Other([this] { std::lock_guard Guard(*Client.ClientList); });
    // The lock can be taken again by the thread that holds it, so a second thread has to try. If
    // the lock were still held, this join would hang instead of failing an expectation.
    Other.join();
    // And the list keeps working.
    Apply(LineB());
    // The log still holds +A from the failed update. The list was C, A, then B joined, so the
    // leave pass from the end meets A before C.
    EXPECT_EQ(Events, "+A +B -A -C");
}

// Records its own destruction, to see when a client's Data is freed.
class TTracked : public TObject {
public:
    explicit TTracked(std::vector<std::string>& Log, std::string Name) : FLog(Log), FName(std::move(Name)) {}
    ~TTracked() override { FLog.push_back("free " + FName); }

private:
    std::vector<std::string>& FLog;
    std::string FName;
};

TEST(ClientList, LeavingClientAndItsDataAreFreedRightAfterItsHandler) {
    TLinkwellClient Client;
    std::vector<std::string> Log;
    Client.SetOnClientConnected([&](TObject*, TClient* C) { C->Data = std::make_unique<TTracked>(Log, C->LoginName); });
    Client.SetOnClientDisconnected([&](TObject*, TClient* C) { Log.push_back("leave " + C->LoginName); });
    Client.ClientList->AssignUpdate({LineA(), LineB(), LineC()});
    Client.ClientList->AssignUpdate({LineB()});
    // Each free directly follows its own leave: the client is alive throughout its handler and
    // gone before the next one is called. Destroying all leavers at the end of the pass would give
    // both leaves first.
    EXPECT_EQ(Log, (std::vector<std::string>{"leave C", "free C", "leave A", "free A"}));
    EXPECT_EQ(Client.ClientList->Find(TClientList::ExtractID(LineA())), nullptr);
    ASSERT_NE(Client.ClientList->Find(TClientList::ExtractID(LineB())), nullptr);

    // Clear frees without events.
    Log.clear();
    Client.ClientList->Clear();
    EXPECT_EQ(Log, (std::vector<std::string>{"free B"}));
    EXPECT_EQ(Client.ClientList->Count(), 0);
    EXPECT_EQ(Client.ClientList->Find(TClientList::ExtractID(LineB())), nullptr);
}

TEST(ClientList, WithoutHandlersClientsAreStillAddedAndRemoved) {
    TLinkwellClient Client;
    Client.ClientList->AssignUpdate({LineA(), LineB()});
    EXPECT_EQ(Client.ClientList->Count(), 2);
    // No line is shared with the first update, so one pass both adds and removes without a handler
    // to call.
    Client.ClientList->AssignUpdate({LineC()});
    ASSERT_EQ(Client.ClientList->Count(), 1);
    EXPECT_EQ(Client.ClientList->Clients().front()->LoginName, "C");
}

TEST(ClientList, HandlerThatChangesTheListIsRefused) {
    TLinkwellClient Client;
    std::string Refused;
    // The handler runs in the middle of an update, where a nested change would alter the list
    // under the running pass. Both calls have to throw; they are caught here so the outer update
    // can finish.
    Client.SetOnClientConnected([&](TObject*, TClient*) {
        try {
            Client.ClientList->AssignUpdate({});
        } catch (const ELinkwellError&) {
            Refused += "update;";
        }
        try {
            Client.ClientList->Clear();
        } catch (const ELinkwellError&) {
            Refused += "clear;";
        }
    });
    Client.ClientList->AssignUpdate({LineA()});
    EXPECT_EQ(Refused, "update;clear;");
    EXPECT_EQ(Client.ClientList->Count(), 1);
}

// TClient::ID is the application's to change. The list keeps knowing each client by the ID its
// document line gave: an update after the change sees the same client (no join, no leave of its
// own), lets it leave when a document no longer names it, and Find by a document's ID finds the
// client that line described. Each change is made once after the client's join and once from
// inside its join event.
TEST(ClientList, ApplicationChangingAClientsIDLeavesTheListSound) {
    const TGUID IDOfA = TClientList::ExtractID(LineA());
    const TGUID IDOfB = TClientList::ExtractID(LineB());
    const TGUID IDOfC = TClientList::ExtractID(LineC());
    struct TChange {
        const char* Name;
        TGUID NewID;
    };
    // The first change makes two clients carry the same ID, so code that looked clients up by the
    // field would mix up A and B or remove the wrong one.
    const std::vector<TChange> Changes = {
        {"another client's ID", IDOfB},
        {"a fresh GUID", StringToGUID("{12345678-9ABC-4DEF-8123-456789ABCDEF}")},
        {"the null GUID", TGUID{}},
    };
    for (const TChange& Change : Changes) {
        for (const bool InJoinEvent : {false, true}) {
            SCOPED_TRACE(std::string(Change.Name) + (InJoinEvent ? ", in the join event" : ", after the update"));
            TLinkwellClient Client;
            std::string Events;
            TClient* ChangedA = nullptr;
            Client.SetOnClientConnected([&](TObject*, TClient* C) {
                Events += "+" + C->LoginName + " ";
                // ChangedA stays set after A leaves, so a second join of A keeps the ID its line
                // gave; the last expectation of the loop depends on that.
                if (InJoinEvent && ChangedA == nullptr && C->LoginName == "A") { // its first join only
                    C->ID = Change.NewID;
                    ChangedA = C;
                }
            });
            Client.SetOnClientDisconnected([&](TObject*, TClient* C) { Events += "-" + C->LoginName + " "; });
            TClientList& List = *Client.ClientList;

            List.AssignUpdate({LineA(), LineB(), LineC()});
            if (!InJoinEvent) {
                ChangedA = List.Find(IDOfA);
                ASSERT_NE(ChangedA, nullptr);
                ChangedA->ID = Change.NewID;
            }
            EXPECT_EQ(List.Find(IDOfA), ChangedA);
            EXPECT_EQ(List.Find(IDOfB)->LoginName, "B");

            // C leaves, and A must stay despite its changed field. The next update then removes A,
            // by the ID the list remembers, and leaves B.
            List.AssignUpdate({LineA(), LineB()});
            EXPECT_EQ(List.Find(IDOfA), ChangedA);
            EXPECT_EQ(List.Find(IDOfC), nullptr);
            List.AssignUpdate({LineB()});
            EXPECT_EQ(List.Find(IDOfA), nullptr);
            ASSERT_NE(List.Find(IDOfB), nullptr);
            EXPECT_EQ(List.Find(IDOfB)->LoginName, "B");
            // A returns as a new object while B leaves; joins come first, so +A and then -B end
            // the log.
            List.AssignUpdate({LineA()});
            EXPECT_EQ(Events, "+A +B +C -C -A +A -B ");
            ASSERT_EQ(List.Count(), 1);
            EXPECT_EQ(List.Find(IDOfA), List.Clients().front().get());
            EXPECT_EQ(List.Find(IDOfA)->ID, IDOfA); // a new client, with its document's ID
        }
    }
}

TEST(ClientList, LargeDocumentKeepsOrderAndIndexInStep) {
    // Thousands of clients, every other one leaving: the same events and order as the pass over
    // the whole list would give, and the index agrees with the list afterwards.
    TLinkwellClient Client;
    std::vector<std::string> Joins, Leaves;
    Client.SetOnClientConnected([&](TObject*, TClient* C) { Joins.push_back(C->LoginName); });
    Client.SetOnClientDisconnected([&](TObject*, TClient* C) { Leaves.push_back(C->LoginName); });
    constexpr int N = 4000;
    TStrings All, Half;
    for (int I = 0; I < N; ++I) {
        char Guid[40];
        std::snprintf(Guid, sizeof Guid, "{%08X-0000-0000-0000-000000000000}", I);
        All.push_back(Line(Guid, std::to_string(I), "u", "ip"));
        // Half keeps the odd numbers 1, 3, up to 3999, so removals alternate with clients that
        // stay.
        if (I % 2 == 1)
            Half.push_back(All.back());
    }
    Client.ClientList->AssignUpdate(All);
    ASSERT_EQ(static_cast<int>(Joins.size()), N);
    EXPECT_EQ(Joins.front(), "0");
    EXPECT_EQ(Joins.back(), std::to_string(N - 1));
    Client.ClientList->AssignUpdate(Half);
    ASSERT_EQ(static_cast<int>(Leaves.size()), N / 2);
    // The even numbers leave from the end: I = 0 gives 3998, I = 1 gives 3996, and the last, I =
    // 1999, gives 0.
    for (int I = 0; I < N / 2; ++I)
        ASSERT_EQ(Leaves[I], std::to_string(N - 2 - 2 * I));
    int Expected = 1;
    // The survivors must keep their relative order, and Find must return the object at that place;
    // an index not updated after removals could return something else or null.
    for (const auto& C : Client.ClientList->Clients()) {
        ASSERT_EQ(C->LoginName, std::to_string(Expected));
        ASSERT_EQ(Client.ClientList->Find(C->ID), C.get());
        Expected += 2;
    }
    EXPECT_EQ(Client.ClientList->Count(), N / 2);
}

} // namespace
} // namespace linkwell
