#!/usr/bin/env bash
# zmq_calls_rule: every ZeroMQ call of every program goes through the
# signal-safe wrapper (kel/fabric/zmq_calls.hpp, src/zmq_calls.cpp), and no
# receive that may block waits without a poll before it.
#
#   zmq_calls_rule.sh SOURCE_DIR
#
# Lists each line that breaks a rule as "path:line: rule: text" and fails
# when there is one. The program sources are those of core, node, platform,
# storage, utility, tools and examples; tests and benchmarks drive ZeroMQ
# themselves.
#
# 1. No call of ZeroMQ outside the wrapper: zmq_* functions that may meet a
#    signal (zmq_close, zmq_msg_* bookkeeping and zmq_errno never do),
#    zmq::poll and zmq::proxy, a socket's or context's set and get of an
#    option, a send or receive with ZeroMQ's flags, a socket's
#    bind/connect/unbind/disconnect/monitor, and again_if_interrupted.
# 2. A receive (recv, recv_loads, recv_multipart, recv_routed, recv_string,
#    recv_json, recv_part) that does not pass ZMQ_DONTWAIT comes after a poll
#    in the same function (poll_in, poll_sockets, wait_readable,
#    await_message, await_reply, await_stop_reply), or is one of the few
#    listed below with the poll that comes before it elsewhere. The
#    endpoint's own receive operations (src/worker.cpp) are the wrapper's.
set -u
root=${1:?usage: zmq_calls_rule.sh SOURCE_DIR}
cd "$root" || exit 2

mapfile -t files < <(find core node platform storage utility tools examples -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' \) 2>/dev/null | sort)
if [ "${#files[@]}" -eq 0 ]; then
    echo "zmq_calls_rule: no program sources under $root" >&2
    exit 2
fi

# Receives made where a poll elsewhere said a message waits: path, the
# receive's text on its line, and where that poll is.
allowed=(
    "core/fabric/src/merger_io.cpp|input.recv_routed()|recv_routed is called once the merger's poll found the input readable"
    "core/fabric/src/align_worker_stop_error.cpp|input.recv_routed()|receive_routed is called once the cycle's poll found the input readable"
    "core/fabric/src/align_worker_stop_dynamic.cpp|control_worker->recv_multipart()|serve_control is called once poll_once found the control endpoint readable"
    "node/detector/sensorNode_autoroi/src/sensor_node.cpp|worker.recv_routed()|receive_one is called once run's poll_in said a message waits"
    "node/gui/src/sweep.cpp|c->recv(|the SWMR reader's recv, no socket"
    "node/gui/include/kel/gui/panel_core.hpp|core.recv(|the command node's recv, no socket"
)

awk -v allowed="$(printf '%s\n' "${allowed[@]}")" '
BEGIN {
    n = split(allowed, rows, "\n")
    for (i = 1; i <= n; ++i) {
        if (rows[i] == "") continue
        split(rows[i], part, "|")
        allow_path[i] = part[1]
        allow_text[i] = part[2]
    }
    allow_count = n
    raw = "(^|[^A-Za-z0-9_])zmq_(poll|msg_send|msg_recv|send|send_const|recv|setsockopt|getsockopt|socket_monitor|socket_monitor_versioned|ctx_term|ctx_shutdown|ctx_destroy|ctx_set|ctx_get|term|bind|connect|unbind|disconnect|proxy|proxy_steerable)[ \t]*\\(" \
        "|zmq::(poll|proxy|proxy_steerable)[ \t]*\\(" \
        "|[.>][ \t]*(set|get)[ \t]*\\([ \t]*zmq::(sockopt|ctxopt)::" \
        "|[.>][ \t]*(send|recv)[ \t]*\\([^;]*zmq::(send|recv)_flags" \
        "|(^|[^A-Za-z0-9_])(sock|socket)[ \t]*(\\.|->)[ \t]*(send|recv|set|get|bind|connect|unbind|disconnect|monitor)[ \t]*\\(" \
        "|[.>][ \t]*(bind|connect|unbind|disconnect)[ \t]*\\(" \
        "|(^|[^A-Za-z0-9_])again_if_interrupted[ \t]*\\("
    receive = "(\\.|->)[ \t]*recv(_loads|_multipart|_routed|_string|_json)?[ \t]*\\(|(^|[^A-Za-z0-9_:])recv_part[ \t]*\\("
    poll = "(^|[^A-Za-z0-9_])(poll_in|poll_sockets|wait_readable|await_message|await_reply|await_stop_reply)[ \t]*\\("
    bad = 0
}
FNR == 1 {
    wrapper = (FILENAME ~ /^core\/fabric\/(include\/kel\/fabric\/zmq_calls\.hpp|src\/zmq_calls\.cpp)$/)
    endpoint = (FILENAME == "core/fabric/src/worker.cpp")
    polled = 0
    in_block_comment = 0
}
{
    line = $0
    # comments: block comments whole lines only, line comments from a // after a blank
    if (in_block_comment) { if (line ~ /\*\//) in_block_comment = 0; next }
    if (line ~ /^[ \t]*\/\*/ && line !~ /\*\//) { in_block_comment = 1; next }
    sub(/(^|[ \t])\/\/.*/, "", line)
    if (line ~ /^[ \t]*(\*|\/\*)/) next
    # a function begins at the first column (namespaces are not indented)
    if (line ~ /^[A-Za-z_~}]/) polled = 0
    if (wrapper) next
    if (line ~ raw) {
        printf "%s:%d: a ZeroMQ call outside the wrapper: %s\n", FILENAME, FNR, $0
        bad = 1
    }
    if (endpoint) next
    if (line ~ poll) polled = 1
    if (line ~ receive && line !~ /DONTWAIT|dontwait/ && !polled) {
        ok = 0
        for (i = 1; i <= allow_count; ++i)
            if (allow_path[i] == FILENAME && index(line, allow_text[i]) > 0) ok = 1
        if (!ok) {
            printf "%s:%d: a receive that may block with no poll before it: %s\n", FILENAME, FNR, $0
            bad = 1
        }
    }
}
END { exit bad }
' "${files[@]}"
status=$?
if [ "$status" -ne 0 ]; then
    echo "zmq_calls_rule: make these calls through kel/fabric/zmq_calls.hpp, and poll before a receive that may block" >&2
    exit 1
fi
echo "zmq_calls_rule: ${#files[@]} program sources: every ZeroMQ call goes through the wrapper, every blocking receive comes after a poll"
