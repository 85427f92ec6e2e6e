/* Renders the one source image of the application icon into the PNG sizes of the icon theme:
 *   make_icons <source image> <output directory> <size>...
 * writes <output directory>/<size>x<size>/apps/com.tavimoor.desktop.png for each size. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: make_icons <source image> <output directory> <size>...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    int size = atoi(argv[i]);
    GError* error = NULL;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
    if (!icon) {
      fprintf(stderr, "make_icons: %s: %s\n", argv[1], error->message);
      return 1;
    }
    char* dir = g_strdup_printf("%s/%dx%d/apps", argv[2], size, size);
    char* file = g_strdup_printf("%s/com.tavimoor.desktop.png", dir);
    if (g_mkdir_with_parents(dir, 0755) != 0 || !gdk_pixbuf_save(icon, file, "png", &error, NULL)) {
      fprintf(stderr, "make_icons: %s: %s\n", file, error ? error->message : "cannot create the folder");
      return 1;
    }
    g_free(file);
    g_free(dir);
    g_object_unref(icon);
  }
  return 0;
}
