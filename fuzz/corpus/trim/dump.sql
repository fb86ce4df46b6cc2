--
-- PostgreSQL database dump
--

SET x = 1;   
-- c

CREATE TABLE t ();
