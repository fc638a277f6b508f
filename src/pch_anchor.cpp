// Anchors the precompiled header that the server libraries share.
