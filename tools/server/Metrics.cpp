/*
 * Turns the server's counters into the text a Prometheus scraper reads, in two steps.
 * MetricFamilies() reads the counters into named families of labelled samples, and
 * FormatExposition() writes such families out line by line. Neither keeps any state, so the text
 * is built from scratch from the counters given. The escaping and number helpers keep an odd value
 * from breaking the lines around it.
 */
#include "server/Metrics.h"

#include <cmath>
#include <cstdio>

#include "linkwell/platform/Text.h"

namespace linkwell::server {

// Backslash, quote and line feed are what the format escapes between the quotes; left as they are,
// they would end the value or the line early. The value a"b comes out as a\"b.
std::string EscapeLabelValue(std::string_view Value) {
    std::string Out;
    Out.reserve(Value.size());
    // Invalid UTF-8 repaired first: a scraper refuses a label value that is not UTF-8, and with it
    // the whole scrape (a node name is whatever bytes the operator or the host name gave).
    for (char C : SanitizeUtf8(Value)) {
        switch (C) {
        case '\\':
            Out += "\\\\";
            break;
        case '"':
            Out += "\\\"";
            break;
        case '\n':
            Out += "\\n";
            break;
        default:
            Out += C;
        }
    }
    return Out;
}

// Help text runs unquoted to the end of its line, so a quote stays as it is here, unlike in a
// label value.
std::string EscapeHelp(std::string_view Text) {
    std::string Out;
    Out.reserve(Text.size());
    for (char C : Text) {
        if (C == '\\') {
            Out += "\\\\";
        } else if (C == '\n') {
            Out += "\\n";
        } else {
            Out += C;
        }
    }
    return Out;
}

namespace {

std::string FormatValue(double Value) {
    // printf would write nan and inf, where the format spells them NaN, +Inf and -Inf.
    if (std::isnan(Value)) {
        return "NaN";
    }
    if (std::isinf(Value)) {
        return Value > 0 ? "+Inf" : "-Inf";
    }
    char Buffer[64];
    // The bound is 2^53, up to which a double holds each whole number exactly, so counts print as
    // plain digits. Other values get 17 significant digits, enough to read back the same double:
    // 0.1 becomes 0.10000000000000001.
    if (Value == std::floor(Value) && std::fabs(Value) < 9.007199254740992e15) {
        std::snprintf(Buffer, sizeof Buffer, "%.0f", Value);
    } else {
        std::snprintf(Buffer, sizeof Buffer, "%.17g", Value);
    }
    return Buffer;
}

} // namespace

std::string FormatExposition(const std::vector<TMetricFamily>& Families) {
    std::string Out;
    for (const TMetricFamily& Family : Families) {
        Out += "# HELP " + Family.Name + " " + EscapeHelp(Family.Help) + "\n";
        Out += "# TYPE " + Family.Name + (Family.Counter ? " counter\n" : " gauge\n");
        // The samples of a family directly follow its HELP and TYPE lines, as the format asks. A
        // sample of 3 with node "a" and reason "b" is the family's name, then
        // {node="a",reason="b"} 3.
        for (const TMetricSample& Sample : Family.Samples) {
            Out += Family.Name;
            if (!Sample.Labels.empty()) {
                Out += '{';
                bool First = true;
                for (const auto& [Name, Value] : Sample.Labels) {
                    if (!First) {
                        Out += ',';
                    }
                    First = false;
                    Out += Name + "=\"" + EscapeLabelValue(Value) + "\"";
                }
                Out += '}';
            }
            Out += ' ' + FormatValue(Sample.Value) + '\n';
        }
    }
    return Out;
}

std::vector<TMetricFamily> MetricFamilies(const TServerMetrics& M, const std::string& Node) {
    std::vector<TMetricFamily> Families;
    // Makes a family of one sample whose only label is the node, which keeps the series of several
    // nodes apart when they are collected together. Counter is true for a running total and false
    // for a value that may also fall.
    auto One = [&](const char* Name, const char* Help, bool Counter, const TCounter& Value) {
        Families.push_back({Name, Help, Counter, {{{{"node", Node}}, static_cast<double>(Read(Value))}}});
    };
    auto ByReason = [&](const char* Name, const char* Help, const char* Label, const auto& Labels, const auto& Values) {
        TMetricFamily Family{Name, Help, true, {}};
        // Labels and values are matched by index alone. The login code bumps LoginsRefused at the
        // number of its TLoginRefusal, so a label list must keep the order of its enum, and Values
        // must not be shorter than Labels. A reason that has not occurred still gets its sample.
        for (std::size_t I = 0; I < Labels.size(); ++I) {
            Family.Samples.push_back({{{"node", Node}, {Label, Labels[I]}}, static_cast<double>(Read(Values[I]))});
        }
        Families.push_back(std::move(Family));
    };
    One("linkwell_connections_open", "Connections open now, logged in or not.", false, M.ConnectionsOpen);
    One("linkwell_connections_accepted_total", "Connections accepted.", true, M.ConnectionsAccepted);
    ByReason("linkwell_connections_refused_total", "Connections closed by a limit before their login.", "reason",
             ConnectionRefusalLabels, M.ConnectionsRefused);
    One("linkwell_tls_handshakes_in_progress", "TLS handshakes begun and not finished now.", false,
        M.HandshakesInProgress);
    One("linkwell_clients_logged_in", "Clients logged in at this node now.", false, M.LoggedIn);
    // Bumped once the network has granted the user name, so a right answer followed by a refused
    // name shows only among the refusals.
    One("linkwell_logins_accepted_total", "Logins completed (user name taken).", true, M.LoginsAccepted);
    ByReason("linkwell_logins_refused_total", "Logins refused, by reason.", "reason", LoginRefusalLabels,
             M.LoginsRefused);
    // Such a login is counted among the refusals above as well, so the two must not be added up.
    One("linkwell_login_verdicts_delayed_total", "Failed logins whose verdict was held back to slow a guesser.", true,
        M.LoginVerdictsDelayed);
    One("linkwell_chat_lines_in_total", "Chat lines received from this node's clients.", true, M.ChatLinesIn);
    One("linkwell_chat_lines_relayed_total", "Chat lines queued to this node's clients (one per recipient).", true,
        M.ChatLinesRelayed);
    One("linkwell_commands_total", "Commands received from clients.", true, M.Commands);
    One("linkwell_bytes_in_total", "Bytes read from clients (after TLS).", true, M.BytesIn);
    One("linkwell_bytes_out_total", "Bytes written to clients (before TLS).", true, M.BytesOut);
    One("linkwell_uploads_completed_total", "Uploads received whole from this node's clients.", true,
        M.UploadsCompleted);
    One("linkwell_transfers_offered_total", "Offers of a relayed upload sent to a recipient.", true,
        M.TransfersOffered);
    One("linkwell_transfers_completed_total", "Relayed payloads sent whole to a recipient.", true,
        M.TransfersCompleted);
    ByReason("linkwell_transfers_cancelled_total", "Transfers to a recipient ended early, by cause.", "by",
             TransferCancelLabels, M.TransfersCancelled);
    ByReason("linkwell_transfers_refused_total", "Uploads refused, by reason.", "reason", TransferRefusalLabels,
             M.TransfersRefused);
    One("linkwell_held_payload_memory_bytes", "Payload bytes of uploads held in memory.", false, M.HeldMemoryBytes);
    One("linkwell_held_payload_spooled_bytes", "Payload bytes of uploads held in spool files.", false,
        M.HeldSpooledBytes);
    One("linkwell_client_lists_sent_total", "Client-list documents sent whole.", true, M.ClientListsSent);
    One("linkwell_client_list_bytes_total", "Bytes of client-list documents sent.", true, M.ClientListBytes);
    One("linkwell_slow_clients_dropped_total", "Clients dropped because their output queue overflowed.", true,
        M.SlowClientsDropped);
    One("linkwell_keepalive_timeouts_total", "Clients dropped for not answering a keep-alive probe.", true,
        M.KeepAliveTimeouts);
    One("linkwell_reloads_total", "Reloads of the accounts and TLS files that took effect.", true, M.Reloads);
    One("linkwell_reload_failures_total", "Reloads that failed and kept the old settings.", true, M.ReloadFailures);
    One("linkwell_redis_configured", "1 when the node runs with --redis.", false, M.RedisConfigured);
    One("linkwell_redis_linked", "1 while the link to Redis is up.", false, M.RedisLinked);
    One("linkwell_nodes_seen", "Nodes in the network as this node sees it, itself included.", false, M.NodesSeen);
    return Families;
}

} // namespace linkwell::server
