// Reads JPEG files with the system's libjpeg (Debian's libjpeg62-turbo), a
// library that did not write them: the program itself links a static mozjpeg,
// which cannot share a binary with this one. For each file it prints
//   frame <width> <height> <components> <colour space> <progressive> <warnings>
//   component <id> <h> <v> <width in blocks> <height in blocks> <fnv-1a of the 64 quantisers> <fnv-1a of the coefficients>
//   pixels <components> <fnv-1a of the decoded samples>
// or "error <message>", and exits non-zero when any file failed to decode.
#include <csetjmp>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

namespace {

struct Trap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void trap_exit(j_common_ptr c)
{
    Trap* t = reinterpret_cast<Trap*>(c->err);
    c->err->format_message(c, t->message);
    longjmp(t->jump, 1);
}

// Warnings are counted (num_warnings), not printed.
void count_message(j_common_ptr c, int level)
{
    if (level < 0) c->err->num_warnings++;
}

struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void* p, size_t n)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    }
};

// Coefficients, then a second pass for the pixels. Holds only plain data
// between setjmp and longjmp.
bool read_file(FILE* f, jpeg_decompress_struct* d, Trap* trap)
{
    d->err = jpeg_std_error(&trap->mgr);
    trap->mgr.error_exit = trap_exit;
    trap->mgr.emit_message = count_message;
    if (setjmp(trap->jump)) {
        jpeg_destroy_decompress(d);
        std::printf("\nerror %s\n", trap->message);
        return false;
    }
    jpeg_create_decompress(d);
    jpeg_stdio_src(d, f);
    jpeg_read_header(d, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(d);
    std::printf("frame %u %u %d %d %d", d->image_width, d->image_height, d->num_components,
                static_cast<int>(d->jpeg_color_space), d->progressive_mode ? 1 : 0);
    char lines[16][160];
    int n = 0;
    for (int ci = 0; ci < d->num_components && ci < 16; ci++) {
        jpeg_component_info* comp = &d->comp_info[ci];
        Fnv q, c;
        if (comp->quant_table) q.add(comp->quant_table->quantval, sizeof(UINT16) * DCTSIZE2);
        for (JDIMENSION row = 0; row < comp->height_in_blocks; row++) {
            JBLOCKARRAY rows = d->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(d), arrays[ci], row, 1, FALSE);
            c.add(rows[0][0], sizeof(JBLOCK) * comp->width_in_blocks);
        }
        std::snprintf(lines[n++], sizeof lines[0], "component %d %d %d %u %u %016llx %016llx\n", comp->component_id,
                      comp->h_samp_factor, comp->v_samp_factor, comp->width_in_blocks, comp->height_in_blocks,
                      static_cast<unsigned long long>(q.h), static_cast<unsigned long long>(c.h));
    }
    jpeg_finish_decompress(d);

    // Pixels, in the library's default output colour space.
    rewind(f);
    jpeg_stdio_src(d, f);
    jpeg_read_header(d, TRUE);
    jpeg_start_decompress(d);
    Fnv px;
    JSAMPARRAY row = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                             d->output_width * d->output_components, 1);
    while (d->output_scanline < d->output_height) {
        jpeg_read_scanlines(d, row, 1);
        px.add(row[0], static_cast<size_t>(d->output_width) * d->output_components);
    }
    const int out_components = d->output_components;
    jpeg_finish_decompress(d);
    std::printf(" %ld\n", static_cast<long>(trap->mgr.num_warnings));
    for (int i = 0; i < n; i++) std::fputs(lines[i], stdout);
    std::printf("pixels %d %016llx\n", out_components, static_cast<unsigned long long>(px.h));
    jpeg_destroy_decompress(d);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int failed = argc < 2;
    for (int i = 1; i < argc; i++) {
        FILE* f = std::fopen(argv[i], "rb");
        if (!f) {
            std::printf("error cannot open %s\n", argv[i]);
            failed = 1;
            continue;
        }
        jpeg_decompress_struct d;
        Trap trap;
        if (!read_file(f, &d, &trap)) failed = 1;
        std::fclose(f);
    }
    return failed;
}
