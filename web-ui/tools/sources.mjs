// The page's script files, in the order the build inlines them. The pure functions come first; node:test loads
// the same files in the same order.
export const LIB_FILES = ['answers.js', 'text.js', 'i18n.js', 'markdown.js', 'csv.js', 'sheet.js', 'zip.js', 'highlight.js', 'search.js', 'preview.js', 'word.js', 'settings.js']
  .map((f) => 'src/lib/' + f);
export const APP_FILES = ['core.js', 'search.js', 'preview.js', 'office.js', 'open.js', 'settings.js', 'outlook.js', 'main.js']
  .map((f) => 'src/app/' + f);
