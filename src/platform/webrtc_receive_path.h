// The receive path of a WebRTC peer without its queue's thread hop while the path is open.
// webrtcbin puts a queue between the network source and the DTLS-SRTP decoder so that the
// source's thread (which also answers ICE's connectivity checks) never waits while the
// decoder is held back until the connection is up. Once it is up and the queue has run
// empty, each packet costs a wakeup of the queue's thread for nothing: from then on an RTP or
// RTCP packet that finds the queue empty and its output unblocked goes straight into the
// decoder on the source's thread. Anything else (DTLS records, a held-back output, packets or
// events still queued, a flush, a refusal by the decoder) goes through the queue as before,
// so nothing overtakes and nothing is lost.
#pragma once

typedef struct _GstElement GstElement;

namespace webrtc_receive_path {

// Bypasses, for every transport receive bin that appears inside `webrtcbin` from now on,
// its queue while it is idle. Call once, before any description is set.
void shorten(GstElement* webrtcbin);

// Lets RTP and RTCP buffers reaching `queue` pass straight to its downstream peer on the
// pushing thread whenever nothing waits in the queue, its source pad carries no blocking
// probe and the peer already took the stream's events. False (and nothing changed) when the
// queue is not linked on both sides.
bool bypass_when_idle(GstElement* queue);

}  // namespace webrtc_receive_path
