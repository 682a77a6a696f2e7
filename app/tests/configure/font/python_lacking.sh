#!/bin/sh
# Stands in for a python3 without the modules FONT_PYTHON_LACKS names: the
# font check asks `python3 -I -c "import <module>"`.
for module in $FONT_PYTHON_LACKS; do
  [ "$3" = "import $module" ] && exit 1
done
exit 0
