/*
 * Draws a view tree onto a cairo context. drawViews sets the font options once, then, for each
 * view that windowLayers lists, moves the origin so the first view's frame origin is the picture's
 * origin and calls drawView. drawView walks the tree recursively: it translates to each view's
 * frame, groups the view when it is partly transparent, clips, fills the background, strokes
 * borders, lets the view paint through a CairoCanvas, and then draws the subviews. CairoCanvas
 * turns Canvas calls into cairo paths. Its two text methods share place(), which selects the font,
 * shrinks it to fit and positions each line.
 */
#include "platform/ui/CairoDrawing.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "platform/ui/TextLayout.h"
#include "quarra/ui/Image.h"

namespace quarra::ui {
namespace {

// This is the floor for place()'s shrinking: a 0.9 step is not taken if it would fall under 9.
// Starting at 12, the size goes 12, 10.8, 9.72 and stops there, because 9.72 × 0.9 = 8.748.
constexpr double kSmallestFontSize = 9;

// The components go to cairo unchanged, and cairo reads each as a fraction in 0..1.
void setColor(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// Wraps a cairo_t that it borrows and never destroys. Each drawing method sets its own source
// colour and line width, so no call depends on the one before, except for the font that place()
// leaves selected.
class CairoCanvas : public Canvas {
  public:
    explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}

    void fillRect(const Rect& r, const Color& color) override {
        setColor(cr_, color);
        cairo_rectangle(cr_, r.x(), r.y(), r.width(), r.height());
        cairo_fill(cr_);
    }

    // ellipse() only builds the path; cairo_fill uses it up.
    void fillEllipse(const Rect& r, const Color& color) override {
        ellipse(r);
        setColor(cr_, color);
        cairo_fill(cr_);
    }

    // ellipse() has already restored the matrix, so the line width applies in the unscaled space
    // and is not stretched by the ellipse's radii.
    void strokeEllipse(const Rect& r, const Color& color, double lineWidth) override {
        ellipse(r);
        setColor(cr_, color);
        cairo_set_line_width(cr_, lineWidth);
        cairo_stroke(cr_);
    }

    void strokeLine(Point from, Point to, const Color& color, double lineWidth) override {
        setColor(cr_, color);
        cairo_set_line_width(cr_, lineWidth);
        cairo_move_to(cr_, from.x, from.y);
        cairo_line_to(cr_, to.x, to.y);
        cairo_stroke(cr_);
    }

    // An empty text draws nothing and selects no font.
    void drawText(const std::string& text, const Rect& r, const Font& font, const Color& color,
                  TextAlignment alignment) override {
        if (text.empty())
            return;
        setColor(cr_, color);
        // place() gives each line's left edge and baseline, and cairo_show_text draws from that
        // point along the baseline.
        for (const PlacedLine& line : place(text, r, font, alignment)) {
            cairo_move_to(cr_, line.x, line.baseline);
            cairo_show_text(cr_, line.text.c_str());
        }
    }

    // Returns a zero-width rectangle at the end of the last line, ascent + descent high, with its
    // top one ascent above the baseline. TextField uses it as the caret.
    Rect textEnd(const std::string& text, const Rect& r, const Font& font,
                 TextAlignment alignment) override {
        // A space stands in for an empty text: its line has the font's height and place.
        std::vector<PlacedLine> lines = place(text.empty() ? " " : text, r, font, alignment);
        // The extents are read after place() has set the final size, which may have been shrunk,
        // so the caret matches the drawn text.
        cairo_font_extents_t fe;
        cairo_font_extents(cr_, &fe);
        // If wrapText gives no lines, the result is a zero-height rectangle, which TextField reads
        // as "no caret".
        if (lines.empty())
            return Rect(r.x(), r.midY(), 0, 0);
        const PlacedLine& last = lines.back();
        // A line placed at x = 10 that is 42 wide puts the end at x = 52.
        double x = last.x + last.width;
        if (text.empty())
            x = alignment == TextAlignment::Left     ? r.x()
                : alignment == TextAlignment::Center ? r.midX()
                                                     : r.x() + r.width();
        return Rect(x, last.baseline - fe.ascent, 0, fe.ascent + fe.descent);
    }

    // An image that carries a drawing callback paints itself into r through this canvas. Otherwise
    // its pixels are copied into a cairo surface.
    void drawImage(const Image& image, const Rect& r) override {
        if (image.drawing()) {
            image.drawing()(*this, r);
            return;
        }
        const int width = static_cast<int>(image.pixelWidth());
        const int height = static_cast<int>(image.pixelHeight());
        if (width <= 0 || height <= 0)
            return;
        // In ARGB32, each pixel is one native-endian 32-bit word with alpha in the top byte and
        // colours premultiplied by alpha.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return;
        }
        // Cairo requires a flush before the data is written directly and mark_dirty afterwards.
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        // The stride can be larger than width × 4, so each row is addressed through it.
        int stride = cairo_image_surface_get_stride(surface);
        const bool premultiplied = image.isPremultiplied();
        const std::uint8_t* pixels = image.pixels().data();
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
            for (int x = 0; x < width; ++x) {
                // The source is packed 4 bytes per pixel; byte 0 goes to the red bits and byte 3
                // is alpha. size_t keeps the index from overflowing int on large images.
                const std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
                std::uint32_t a = p[3];
                // Cairo wants colours multiplied by alpha; decoded images may carry them so.
                auto pre = [a, premultiplied](std::uint32_t c) {
                    // Rounds to the nearest value: with c = 200 and a = 128, (25600 + 127) / 255 =
                    // 100.
                    return premultiplied ? c : (c * a + 127) / 255;
                };
                row[x] = a << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
            }
        }
        cairo_surface_mark_dirty(surface);
        cairo_save(cr_);
        cairo_translate(cr_, r.x(), r.y());
        // Maps the image's pixels onto r. For example, a 100-pixel-wide image drawn into a 50-wide
        // rectangle gets an x scale of 0.5.
        cairo_scale(cr_, r.width() / width, r.height() / height);
        // The surface is set as the source after the transform, so its pattern takes that matrix.
        // The default "extend none" keeps the paint to the image's area.
        cairo_set_source_surface(cr_, surface, 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
        // cairo_restore has already dropped the surface as the source, so destroying it here frees
        // it.
        cairo_surface_destroy(surface);
    }

  private:
    // x is the line's left edge, baseline is its y, and width is its advance.
    struct PlacedLine {
        std::string text;
        double x, baseline, width;
    };

    // The lines of a non-empty `text` where drawText sets them, the font they take selected.
    std::vector<PlacedLine> place(const std::string& text, const Rect& r, const Font& font,
                                  TextAlignment alignment) {
        cairo_select_font_face(cr_, font.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                               font.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        // Width is the x_advance, the distance the pen moves, which matches where shown text ends.
        // The copy to std::string gives cairo the NUL-terminated text it needs.
        auto measure = [this](std::string_view line) {
            cairo_text_extents_t te;
            cairo_text_extents(cr_, std::string(line).c_str(), &te);
            return te.x_advance;
        };
        // Too many lines for the height: a smaller font, down to a legible limit; past that the
        // lines overflow the rectangle evenly rather than lose any of the text.
        double size = font.size;
        std::vector<std::string> lines;
        cairo_font_extents_t fe;
        for (;;) {
            cairo_set_font_size(cr_, size);
            cairo_font_extents(cr_, &fe);
            lines = wrapText(text, r.width(), measure);
            // Wrapping is redone at each size, because a smaller font fits more words on a line.
            // For example, 3 lines at height 15 make 45, which is more than a 40-high rectangle,
            // so the size drops by a tenth.
            if (lines.size() * fe.height <= r.height() || size * 0.9 < kSmallestFontSize)
                break;
            size *= 0.9;
        }
        // A single line uses ascent + descent, without the line gap, so it centres on its glyphs;
        // several lines step by fe.height.
        const double lineHeight = lines.size() > 1 ? fe.height : fe.ascent + fe.descent;
        // Centres the block vertically and puts the first baseline one ascent below the block's
        // top. For r.y = 0, height 40, ascent 10 and descent 3: (40 − 13) / 2 + 10 = 23.5. A block
        // taller than r gets a negative offset and overflows equally above and below.
        double y = r.y() + (r.height() - lineHeight * lines.size()) / 2 + fe.ascent;
        std::vector<PlacedLine> placed;
        for (auto& line : lines) {
            double width = measure(line);
            double x = r.x();
            if (alignment == TextAlignment::Center)
                x = r.midX() - width / 2;
            else if (alignment == TextAlignment::Right)
                x = r.x() + r.width() - width;
            placed.push_back({std::move(line), x, y, width});
            y += lineHeight;
        }
        return placed;
    }

    // Scales a unit circle to r's half-axes around its centre. Cairo keeps a path in device space,
    // so restoring the matrix keeps the oval, and the caller fills or strokes it with the original
    // matrix. cairo_new_path stops cairo_arc from joining a leftover current point.
    void ellipse(const Rect& r) {
        cairo_save(cr_);
        cairo_translate(cr_, r.midX(), r.midY());
        cairo_scale(cr_, r.width() / 2, r.height() / 2);
        cairo_new_path(cr_);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr_);
    }

    cairo_t* cr_;
};

// Insets the path by half the width so the stroke's outer edge lies on r. With w = 2 and r =
// 0,0,100,50, the path is 1,1,98,48 and the stroke covers 0..100.
void strokeBorder(cairo_t* cr, const Rect& r, const Layer& layer) {
    if (layer.borderWidth() <= 0 || !layer.borderColor())
        return;
    double w = layer.borderWidth();
    setColor(cr, *layer.borderColor());
    cairo_set_line_width(cr, w);
    cairo_rectangle(cr, r.x() + w / 2, r.y() + w / 2, r.width() - w, r.height() - w);
    cairo_stroke(cr);
}

}  // namespace

// Draws the view and its subtree with the parent's origin at the current origin. The frame places
// the view in its parent, and the view's own drawing uses bounds.
void drawView(cairo_t* cr, const View& view) {
    // A hidden or fully transparent view is skipped together with all its subviews.
    if (view.isHidden() || view.alpha() <= 0)
        return;
    Rect frame = view.frame();
    Rect bounds = view.bounds();
    cairo_save(cr);
    cairo_translate(cr, frame.x(), frame.y());
    // A partly transparent view renders its whole subtree into a group, which is then painted once
    // with the alpha, so overlapping children do not show through each other.
    bool faded = view.alpha() < 1;
    if (faded)
        cairo_push_group(cr);
    const Layer& layer = *view.layer();
    // The clip sits inside the save, so it also limits the subviews.
    if (layer.masksToBounds()) {
        cairo_rectangle(cr, 0, 0, bounds.width(), bounds.height());
        cairo_clip(cr);
    }
    CairoCanvas canvas(cr);
    if (view.backgroundColor())
        canvas.fillRect(bounds, *view.backgroundColor());
    // Sublayer borders are stroked at their frames in this view's space, before the view's own
    // drawing, which paints over them.
    strokeBorder(cr, bounds, layer);
    for (const auto& sublayer : layer.sublayers())
        strokeBorder(cr, sublayer->frame(), *sublayer);
    view.draw(canvas, bounds);
    // Children are drawn after the view's content, in subviews order, so later ones cover earlier
    // ones.
    for (const auto& child : view.subviews())
        drawView(cr, *child);
    if (faded) {
        // The group is popped before cairo_restore so that the saves and restores stay paired.
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, view.alpha());
    }
    cairo_restore(cr);
}

// Lists the window, then each controller in the chain presented from the root, laying out each one
// first. The root controller's own view is not added. Later entries paint over earlier ones.
std::vector<View*> windowLayers(Window& window) {
    window.layoutIfNeeded();
    std::vector<View*> views{&window};
    for (auto controller = window.rootViewController()
                               ? window.rootViewController()->presentedViewController()
                               : nullptr;
         controller; controller = controller->presentedViewController()) {
        controller->layoutView();
        views.push_back(controller->view().get());
    }
    return views;
}

void drawViews(cairo_t* cr, const std::vector<View*>& views) {
    // Text set the same on every surface (a window's may ask for other hinting), so the screens
    // look in a window as in their pictures and take the room their layout gives them.
    cairo_save(cr);
    // The options are set inside the outer save, so the final restore puts back the context's
    // earlier options.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    for (View* view : views) {
        cairo_save(cr);
        // Each view is drawn at its own place; a window's origin is the picture's.
        cairo_translate(cr, -views.front()->frame().x(), -views.front()->frame().y());
        drawView(cr, *view);
        cairo_restore(cr);
    }
    cairo_restore(cr);
}

}  // namespace quarra::ui
