#pragma once
// Small real pictures the program-level tests put in their folders.
#include <cstddef>
#include <string>

namespace fixture_pictures {

// Bytes written as pairs of hex digits; a trailing odd digit is ignored.
inline std::string from_hex(const char* hex)
{
    std::string s;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        s += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return s;
}

// A real 16x16 colour JPEG of quality 95 whose Huffman tables are already
// optimised: the JPEG road leaves it as it is under the usual options.
inline std::string optimised_jpeg()
{
    return from_hex(
        "ffd8ffdb0084000201010101010201010102020202020403020202020504040304060506060605060606070908060709"
        "070606080b08090a0a0a0a0a06080b0c0b0a0c090a0a0a01020202020202050303050a0706070a0a0a0a0a0a0a0a0a0a"
        "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0affc0001108001000"
        "1003012200021101031101ffc4006900010101000000000000000000000000000a060810000103030305010100000000"
        "000000000102031104062105072208091331410012010101000000000000000000000000000004071100010402010500"
        "000000000000000000010203041106310012215271c1ffda000c03010002110311003f00de1d5c6ec74cfbe9a6d4d4ec"
        "ef50d615daf91e314b6ede74356a52c231869d51fe7dfd9e5eb19b5eddfb66cdbd69d156b6c844d2347c295096941090"
        "5300802230633246632753b766f66f2bda85337a75fe9650970292d9d0a94f1295732bf14948ce0938c11044a05ede5b"
        "99babac69b4743a8de6aaf61290a13434ed0571e4410d8926271f0abd103f29785406497d7363103bf487413e80adf27"
        "ece1390b92d2ead6d8493756bd6fc3ef3fffd9");
}

}  // namespace fixture_pictures
