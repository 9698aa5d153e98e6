// Multi-session agent host: written in the next change.
