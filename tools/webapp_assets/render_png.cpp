// Renders an SVG drawing to a PNG of the given width (height in proportion)
// with libvips:  render_png drawing.svg out.png 512
#include <vips/vips8>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "uso: %s desenho.svg saida.png largura\n", argv[0]);
        return 2;
    }
    if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
    try {
        const int width = std::atoi(argv[3]);
        vips::VImage probe = vips::VImage::svgload(argv[1]);
        const double scale = static_cast<double>(width) / probe.width();
        vips::VImage img = vips::VImage::svgload(argv[1], vips::VImage::option()->set("scale", scale));
        // No metadata in the file, so a rebuild gives the same bytes.
        img.pngsave(argv[2], vips::VImage::option()->set("compression", 9)->set("strip", true));
    } catch (const vips::VError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    vips_shutdown();
    return 0;
}
