-
x
