// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// write_seeds DIR: writes every input of the parser table, with LF and with
// CRLF line ends, as a fuzz seed into DIR.

#include "../parser_cases.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: write_seeds DIR\n";
        return 2;
    }
    for (const ParseCase &c : parse_cases()) {
        for (const auto &[suffix, text] :
             {std::pair{"lf", std::string(c.input)}, std::pair{"crlf", with_crlf(c.input)}}) {
            std::ofstream out(std::string(argv[1]) + "/" + c.name + "_" + suffix, std::ios::binary);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!out) {
                std::cerr << "write_seeds: cannot write into " << argv[1] << "\n";
                return 1;
            }
        }
    }
    return 0;
}
