create or replace function f() returns int begin atomic select case when true then 1 end; end;
select E'a\';b'
  'c\'';
select $$x;$$, $t$ $$ ; $t$, $1, U&'d;' U&"e;";
/* a /* nested; */ b */ select (1;2);
-- c'x;'
