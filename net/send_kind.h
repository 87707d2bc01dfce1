#pragma once

// How the send queue treats a packet: the order in which what waits goes out, and what
// may be dropped or replaced. On its own so that the encoders, which tag what they make,
// need nothing else of the queue.

enum class SendKind {
    Control,  // nickname and chat: never dropped, always first
    Audio,
    Video,  // a picture that nothing else needs (JPEG, a droppable VP8 frame)
    // A compressed picture that later ones build on: it waits in order behind others of
    // its kind and is never replaced or dropped (the sender makes such pictures only while
    // the queue is short, so they cannot pile up).
    VideoStream,
};
