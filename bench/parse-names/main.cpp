// Stand-alone runner for the parse-names bench, used when the vidloom executable has no parse-name command.
#include "library/release_name.h"

#include <iostream>

int main() {
    std::ios::sync_with_stdio(false);
    return vidloom::library::run_parse_name(std::cin, std::cout);
}
