// Agent extension: written in the next change.
