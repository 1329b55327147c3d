#include "core/loop.h"

int main() { return hue::hue_main(); }
