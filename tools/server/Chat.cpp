/*
 * Acts on the stripped lines of a logged-in client: HandleLine passes each to Dispatch, which
 * answers a ping itself and picks a handler by the code in the second item. Chat and Command build
 * text lines and give them to QueueLine, which appends to a connection's output, so these methods
 * do not wait for a socket. Queueing can drop a receiver, but that marks it Dead and leaves its
 * entry in Connections for Sweep, so the loops over Connections may go on.
 */
#include <string>
#include <vector>

#include "linkwell/engine/Protocol.h"
#include "server/ServerImpl.h"

// Chat and commands: the lines of a logged-in client, relayed chat and the server's answers.

namespace linkwell::server {

namespace {

namespace protocol = linkwell::protocol;

} // namespace

// Ping and pong are tested before the split because they are matched on the whole line, not on a
// code item. A line with fewer than two items, or with a code not listed here, is ignored without
// an answer.
void TLinkwellServer::TImpl::Dispatch(TServerConnection& Connection, std::string_view Stripped) {
    if (Stripped.empty()) {
        return;
    }
    if (protocol::SameText(Stripped, protocol::Pong)) {
        Connection.AwaitingPong = false;
        return;
    }
    if (protocol::IsPing(Stripped)) {
        QueueLine(Connection, protocol::Pong);
        return;
    }
    std::vector<std::string> Items = protocol::SplitItems(Stripped);
    if (Items.size() < 2) {
        return;
    }
    const std::string& Code = Items[1];
    if (protocol::SameText(Code, protocol::CodeChat)) {
        Chat(Connection, Stripped);
    } else if (protocol::SameText(Code, protocol::CodeCommand)) {
        Command(Connection, Stripped, Items);
    } else if (protocol::SameText(Code, protocol::CodeOffer)) {
        Offer(Connection, Stripped, Items);
    } else if (protocol::SameText(Code, protocol::CodeBlock)) {
        BlockHeader(Connection, Stripped, Items);
    } else if (protocol::SameText(Code, protocol::CodeOK) && Items.size() >= 3 &&
               protocol::SameText(Items[2], protocol::CodeAccept)) {
        Acceptance(Connection, Items);
    } else if (protocol::SameText(Code, protocol::CodeCancel)) {
        Cancel(Connection, Items);
    } else if (protocol::SameText(Code, protocol::CodePace)) {
        PaceRequest(Connection, Items);
    }
}

void TLinkwellServer::TImpl::Chat(TServerConnection& Connection, std::string_view Stripped) {
    Bump(Metrics.ChatLinesIn);
    // The text is repaired before the length check, since the check must see the bytes that will
    // go out.
    std::string Line =
        protocol::FormatChat(Connection.Client->UserName + ": " + RelayableText(protocol::CutChatText(Stripped)));
    if (!FitsOneLine(Line)) {
        // The sender's name (and repaired text) made the line longer than clients accept; the
        // sender is told rather than the line lost.
        QueueLine(Connection,
                  protocol::FormatCommand(0, "error",
                                          "chat line not relayed: with your user name it would be " +
                                              std::to_string(Line.size() + 1) + " bytes, over the limit of " +
                                              std::to_string(MaxLineLength)));
        Log(Who(Connection) + ": chat line of " + std::to_string(Line.size()) + " bytes not relayed: too long");
        return;
    }
    std::size_t Count = 0;
    for (auto& [Serial, Other] : Connections) {
        if (Other.get() != &Connection && Other->LoggedIn()) {
            QueueLine(*Other, Line);
            ++Count;
        }
    }
    Bump(Metrics.ChatLinesRelayed, Count);
    // Network gets the line once, even when Count is 0.
    Network->Chat(Line);
    Log(Who(Connection) + ": chat line relayed to " + std::to_string(Count) + " client(s)");
}

// Unlike Chat, this does not hand the line to Network, and no connection is skipped as the sender.
void TLinkwellServer::TImpl::RemoteChat(const std::string& Line) {
    for (auto& [Serial, Other] : Connections) {
        if (Other->LoggedIn()) {
            QueueLine(*Other, Line);
            Bump(Metrics.ChatLinesRelayed);
        }
    }
}

void TLinkwellServer::TImpl::Command(TServerConnection& Connection, std::string_view Stripped,
                                     const std::vector<std::string>& Items) {
    Bump(Metrics.Commands);
    int32_t ID = protocol::ReadInt32(Items[0], 0);
    if (Items.size() < 3) {
        QueueLine(Connection, protocol::FormatCommand(ID, "error", "missing command name"));
        return;
    }
    const std::string& Name = Items[2];
    // Leaves before the shared reply and log line at the end of this method.
    if (protocol::SameText(Name, "resume")) {
        ResumeCommand(Connection, Items);
        return;
    }
    std::string Reply;
    if (protocol::SameText(Name, "who")) {
        // As many answer lines as the limit needs, each with whole names.
        std::size_t Prefix = protocol::FormatCommand(ID, "who", "").size();
        // The pointers must stay valid until the loop below ends; for local clients they do,
        // because a dropped connection is not erased before Sweep.
        std::vector<const std::string*> Users;
        for (auto& [Serial, Other] : Connections) {
            if (Other->LoggedIn()) {
                Users.push_back(&Other->Client->UserName);
            }
        }
        for (const auto& Entry : Network->Remote()) {
            Users.push_back(&Entry.second.UserName);
        }
        std::string Names;
        // With Prefix 10, Names of 20 bytes and a name of 5, the line would take 10 + 20 + 2 + 5 +
        // 1 = 38 bytes; at a limit of 37 the 20 bytes go out first and the name starts the next
        // line. The test is skipped while Names is empty, so no empty line goes out ahead of a
        // long name.
        for (const std::string* Each : Users) {
            const std::string& User = *Each;
            // The line with ", " and this name, and its CR.
            if (!Names.empty() && Prefix + Names.size() + 2 + User.size() + 1 > MaxLineLength) {
                QueueLine(Connection, protocol::FormatCommand(ID, "who", Names));
                Names.clear();
            }
            Names += (Names.empty() ? "" : ", ") + User;
        }
        Reply = protocol::FormatCommand(ID, "who", Names);
    } else if (protocol::SameText(Name, "echo")) {
        Reply = protocol::FormatCommand(ID, "echo", RelayableText(protocol::CutCommandArguments(Stripped, Name)));
        if (!FitsOneLine(Reply)) {
            Reply = protocol::FormatCommand(ID, "error",
                                            "echo answer of " + std::to_string(Reply.size() + 1) +
                                                " bytes would be over the limit of " + std::to_string(MaxLineLength));
        }
    } else if (protocol::SameText(Name, "time")) {
        Reply = protocol::FormatCommand(ID, "time", IsoTimeUTC(false));
    } else {
        // Repaired first, cut second: CutText finds a character boundary from the continuation
        // bytes, which needs valid UTF-8.
        Reply = protocol::FormatCommand(ID, "error", "unknown command: " + CutText(RelayableText(Name), 80));
    }
    QueueLine(Connection, Reply);
    Log(Who(Connection) + ": command \"" + ForLog(Name, 40) + "\" (ID " + std::to_string(ID) + ") answered");
}

} // namespace linkwell::server
