// A library that carries nothing but its version block.
