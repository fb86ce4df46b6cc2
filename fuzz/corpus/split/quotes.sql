select E'a\';b'
  'c'; select $x$ $$; $x$; /* a /* b; */ */ select 1; -- c;
